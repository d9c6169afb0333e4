// The `qel api` verbs, one file each (seed.cpp, listen.cpp, ...): each declares its
// definition with its bound arguments and its run. A verb runs with the group's
// options beside its record, so its run takes the api invocation instead of the
// root's.
#pragma once

#include <functional>
#include <type_traits>
#include <utility>
#include <vector>

#include "cli/api/defs_api.hpp"
#include "cli/args/argparse.hpp"
#include "cli/core/verb_table.hpp"

namespace qel::cli::api {

struct ApiContext;

// What a verb's run gets: the whole command line and the root's --json.
struct ApiInvocation {
  const ApiArgs& args;
  bool json = false;
};

// Makes sure the daemon runs and resolves the manifest from the group options, then
// runs the body; a refusal on the way is the exit code, its verdict already written.
int with_context(const ApiInvocation& inv, const std::function<int(const ApiContext&)>& body);

// The verdict of a verb this build has no body for.
int not_provided(const ApiInvocation& inv);

inline constexpr const char* link_help = "Shell link token (the per-link credential from launch)";
inline constexpr const char* shell_id_help = "The shell instance id (must match the link token's instance)";
inline constexpr const char* caller_id_help = "The calling endpoint id";

// The endpoint a verb names, its first positional.
template <class R>
argparse::ArgBuilder<R> id_arg() {
  return argparse::Arg::pos("id", 1, &R::id).required();
}

// The proof options, bound once to their record.
const std::vector<argparse::Bound<AuthFlags>>& auth_bindings();

// A verb's arguments followed by the proof options, taken into its `auth` field.
template <class R>
std::vector<argparse::Bound<R>> with_auth(std::vector<argparse::Bound<R>> args) {
  for (const auto& a : auth_bindings()) {
    args.push_back(argparse::Bound<R>{a.def, [take = a.take](argparse::Matches& m, R& r) { return take(m, r.auth); }});
  }
  return args;
}

}  // namespace qel::cli::api

namespace qel::cli {

#define QEL_API_VERB(Rec)                                       \
  const argparse::Form<Rec>& verb_form(std::type_identity<Rec>); \
  int verb_run(const Rec& r, const api::ApiInvocation& inv)

QEL_API_VERB(ApiSeed);
QEL_API_VERB(ApiListen);
QEL_API_VERB(ApiBind);
QEL_API_VERB(ApiBindShell);
QEL_API_VERB(ApiState);
QEL_API_VERB(ApiEchoGate);
QEL_API_VERB(ApiPoll);
QEL_API_VERB(ApiPsycheDownload);
QEL_API_VERB(ApiWorkerStart);
QEL_API_VERB(ApiWorkerStop);
QEL_API_VERB(ApiWorkerPoll);
QEL_API_VERB(ApiBoundary);
QEL_API_VERB(ApiSessionEnd);
QEL_API_VERB(ApiPresence);
QEL_API_VERB(ApiDrivenBy);
QEL_API_VERB(ApiEndpointInfo);
QEL_API_VERB(ApiSeal);
QEL_API_VERB(SealDescribe);
QEL_API_VERB(SealVerify);
QEL_API_VERB(ApiHistoryLog);
QEL_API_VERB(ApiDigestEntry);
QEL_API_VERB(ApiEmit);
QEL_API_VERB(ApiDrivePoll);
QEL_API_VERB(ApiTunnel);
QEL_API_VERB(ApiAccessRefresh);
QEL_API_VERB(ApiEmpower);
QEL_API_VERB(ApiAccessNodeMode);
QEL_API_VERB(ApiAccessNodeSurfaceMode);
QEL_API_VERB(ApiCapability);
QEL_API_VERB(ApiHint);
QEL_API_VERB(ApiIoEvents);
QEL_API_VERB(ApiNowSignal);
QEL_API_VERB(ApiShutdown);
QEL_API_VERB(ApiOwnerShutdown);

#undef QEL_API_VERB

// The seal group is required: its reader runs without a name test.
std::expected<ApiSeal, argparse::ParseError> verb_read(std::type_identity<ApiSeal>, argparse::Matches& m);

}  // namespace qel::cli
