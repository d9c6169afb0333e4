// The `qel api` verbs, one file each (seed.cpp, listen.cpp, ...): each declares its
// definition with its bound arguments and its run. A verb runs with the group's
// options beside its record, so its run takes the api invocation instead of the
// root's.
#pragma once

#include <expected>
#include <functional>
#include <type_traits>
#include <utility>
#include <vector>

#include "cli/api/defs_api.hpp"
#include "cli/args/argparse.hpp"
#include "cli/core/verb_table.hpp"
#include "platform/result.hpp"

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
  for (const auto& a : auth_bindings()) args.push_back(argparse::nested(a, &R::auth));
  return args;
}

}  // namespace qel::cli::api

namespace qel::cli {

// The verbs, one file each, in the order of `ApiVerb` (the seal verbs after `seal`).
const argparse::Form<ApiSeed>& verb_form(std::type_identity<ApiSeed>);
const argparse::Form<ApiListen>& verb_form(std::type_identity<ApiListen>);
const argparse::Form<ApiBind>& verb_form(std::type_identity<ApiBind>);
const argparse::Form<ApiBindShell>& verb_form(std::type_identity<ApiBindShell>);
const argparse::Form<ApiState>& verb_form(std::type_identity<ApiState>);
const argparse::Form<ApiEchoGate>& verb_form(std::type_identity<ApiEchoGate>);
const argparse::Form<ApiPoll>& verb_form(std::type_identity<ApiPoll>);
const argparse::Form<ApiPsycheDownload>& verb_form(std::type_identity<ApiPsycheDownload>);
const argparse::Form<ApiWorkerStart>& verb_form(std::type_identity<ApiWorkerStart>);
const argparse::Form<ApiWorkerStop>& verb_form(std::type_identity<ApiWorkerStop>);
const argparse::Form<ApiWorkerPoll>& verb_form(std::type_identity<ApiWorkerPoll>);
const argparse::Form<ApiBoundary>& verb_form(std::type_identity<ApiBoundary>);
const argparse::Form<ApiSessionEnd>& verb_form(std::type_identity<ApiSessionEnd>);
const argparse::Form<ApiPresence>& verb_form(std::type_identity<ApiPresence>);
const argparse::Form<ApiDrivenBy>& verb_form(std::type_identity<ApiDrivenBy>);
const argparse::Form<ApiEndpointInfo>& verb_form(std::type_identity<ApiEndpointInfo>);
const argparse::Form<ApiSeal>& verb_form(std::type_identity<ApiSeal>);
const argparse::Form<SealDescribe>& verb_form(std::type_identity<SealDescribe>);
const argparse::Form<SealVerify>& verb_form(std::type_identity<SealVerify>);
const argparse::Form<ApiHistoryLog>& verb_form(std::type_identity<ApiHistoryLog>);
const argparse::Form<ApiDigestEntry>& verb_form(std::type_identity<ApiDigestEntry>);
const argparse::Form<ApiEmit>& verb_form(std::type_identity<ApiEmit>);
const argparse::Form<ApiDrivePoll>& verb_form(std::type_identity<ApiDrivePoll>);
const argparse::Form<ApiTunnel>& verb_form(std::type_identity<ApiTunnel>);
const argparse::Form<ApiAccessRefresh>& verb_form(std::type_identity<ApiAccessRefresh>);
const argparse::Form<ApiEmpower>& verb_form(std::type_identity<ApiEmpower>);
const argparse::Form<ApiAccessNodeMode>& verb_form(std::type_identity<ApiAccessNodeMode>);
const argparse::Form<ApiAccessNodeSurfaceMode>& verb_form(std::type_identity<ApiAccessNodeSurfaceMode>);
const argparse::Form<ApiCapability>& verb_form(std::type_identity<ApiCapability>);
const argparse::Form<ApiHint>& verb_form(std::type_identity<ApiHint>);
const argparse::Form<ApiIoEvents>& verb_form(std::type_identity<ApiIoEvents>);
const argparse::Form<ApiNowSignal>& verb_form(std::type_identity<ApiNowSignal>);
const argparse::Form<ApiShutdown>& verb_form(std::type_identity<ApiShutdown>);
const argparse::Form<ApiOwnerShutdown>& verb_form(std::type_identity<ApiOwnerShutdown>);
int verb_run(const ApiSeed& r, const api::ApiInvocation& inv);
int verb_run(const ApiListen& r, const api::ApiInvocation& inv);
int verb_run(const ApiBind& r, const api::ApiInvocation& inv);
int verb_run(const ApiBindShell& r, const api::ApiInvocation& inv);
int verb_run(const ApiState& r, const api::ApiInvocation& inv);
int verb_run(const ApiEchoGate& r, const api::ApiInvocation& inv);
int verb_run(const ApiPoll& r, const api::ApiInvocation& inv);
int verb_run(const ApiPsycheDownload& r, const api::ApiInvocation& inv);
int verb_run(const ApiWorkerStart& r, const api::ApiInvocation& inv);
int verb_run(const ApiWorkerStop& r, const api::ApiInvocation& inv);
int verb_run(const ApiWorkerPoll& r, const api::ApiInvocation& inv);
int verb_run(const ApiBoundary& r, const api::ApiInvocation& inv);
int verb_run(const ApiSessionEnd& r, const api::ApiInvocation& inv);
int verb_run(const ApiPresence& r, const api::ApiInvocation& inv);
int verb_run(const ApiDrivenBy& r, const api::ApiInvocation& inv);
int verb_run(const ApiEndpointInfo& r, const api::ApiInvocation& inv);
int verb_run(const ApiSeal& r, const api::ApiInvocation& inv);
int verb_run(const SealDescribe& r, const api::ApiInvocation& inv);
int verb_run(const SealVerify& r, const api::ApiInvocation& inv);
int verb_run(const ApiHistoryLog& r, const api::ApiInvocation& inv);
int verb_run(const ApiDigestEntry& r, const api::ApiInvocation& inv);
int verb_run(const ApiEmit& r, const api::ApiInvocation& inv);
int verb_run(const ApiDrivePoll& r, const api::ApiInvocation& inv);
int verb_run(const ApiTunnel& r, const api::ApiInvocation& inv);
int verb_run(const ApiAccessRefresh& r, const api::ApiInvocation& inv);
int verb_run(const ApiEmpower& r, const api::ApiInvocation& inv);
int verb_run(const ApiAccessNodeMode& r, const api::ApiInvocation& inv);
int verb_run(const ApiAccessNodeSurfaceMode& r, const api::ApiInvocation& inv);
int verb_run(const ApiCapability& r, const api::ApiInvocation& inv);
int verb_run(const ApiHint& r, const api::ApiInvocation& inv);
int verb_run(const ApiIoEvents& r, const api::ApiInvocation& inv);
int verb_run(const ApiNowSignal& r, const api::ApiInvocation& inv);
int verb_run(const ApiShutdown& r, const api::ApiInvocation& inv);
int verb_run(const ApiOwnerShutdown& r, const api::ApiInvocation& inv);

// The seal group is required: its reader runs without a name test.
qel::Result<ApiSeal, argparse::ParseError> verb_read(std::type_identity<ApiSeal>, argparse::Matches& m);

}  // namespace qel::cli
