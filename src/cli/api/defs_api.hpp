// `qel api`: the records of the 32 verbs and of the nested `seal` group, and the
// record of one api command line, `ApiArgs`. The verbs are defined one file each
// under verbs/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "cli/args/argparse.hpp"
#include "platform/result.hpp"

namespace qel::cli {

// The proof options of the verbs that change state. Values stay as given: an empty
// option value is an empty text, not an absent one.
struct AuthFlags {
  std::optional<std::string> token;
  std::optional<std::string> session_id;
  bool operator==(const AuthFlags&) const = default;
};

// ---- session binding ----

struct ApiSeed {
  std::uint32_t pid = 0;
  std::string session_id;  // the verb's own option, not a proof
  bool operator==(const ApiSeed&) const = default;
};
struct ApiListen {
  std::string id;
  std::optional<std::uint32_t> parent_pid;
  bool once = false;
  std::optional<std::string> subnet;
  std::optional<std::string> session_id;  // the verb's own option, not a proof
  bool operator==(const ApiListen&) const = default;
};
struct ApiBind {
  std::string id;
  std::optional<std::string> bind_session;  // --set-session-id
  std::optional<std::string> subnet;
  std::string endpoint_type;  // --type, "live_agent" when not given
  AuthFlags auth;
  bool operator==(const ApiBind&) const = default;
};
struct ApiBindShell {
  std::string link_token;  // --link
  bool operator==(const ApiBindShell&) const = default;
};

// ---- activity ----

struct ApiState {
  std::string state;  // "busy" or "idle"
  std::string id;
  bool no_gate = false;
  bool payload_stdin = false;
  std::optional<std::string> payload_file;
  bool mid = false;
  AuthFlags auth;
  bool operator==(const ApiState&) const = default;
};
struct ApiEchoGate {
  std::string action;  // "set" or "clear"
  std::string id;
  AuthFlags auth;
  bool operator==(const ApiEchoGate&) const = default;
};
struct ApiPoll {
  std::string id;
  bool include_deferred = false;
  std::optional<std::string> link;
  AuthFlags auth;
  bool operator==(const ApiPoll&) const = default;
};
struct ApiPsycheDownload {
  std::string id;
  AuthFlags auth;
  bool operator==(const ApiPsycheDownload&) const = default;
};

// ---- workers ----

struct ApiWorkerStart {
  std::string parent;
  std::optional<std::string> agent_id;
  std::optional<std::string> agent_type;
  AuthFlags auth;
  bool operator==(const ApiWorkerStart&) const = default;
};
struct ApiWorkerStop {
  std::string id;
  AuthFlags auth;
  bool operator==(const ApiWorkerStop&) const = default;
};
struct ApiWorkerPoll {
  std::string id;
  AuthFlags auth;
  bool operator==(const ApiWorkerPoll&) const = default;
};

// ---- lifecycle ----

struct ApiBoundary {
  std::string mode;  // "clear" or "compact"
  std::string id;
  std::string to_session;  // --to-session-id
  AuthFlags auth;
  bool operator==(const ApiBoundary&) const = default;
};
struct ApiSessionEnd {
  std::string id;
  bool erase = false;
  AuthFlags auth;
  bool operator==(const ApiSessionEnd&) const = default;
};
struct ApiShutdown {
  std::string id;
  AuthFlags auth;
  bool operator==(const ApiShutdown&) const = default;
};

// ---- presence and identity ----

struct ApiPresence {
  std::string id;
  AuthFlags auth;
  bool operator==(const ApiPresence&) const = default;
};
struct ApiDrivenBy {
  std::string id;
  AuthFlags auth;
  bool operator==(const ApiDrivenBy&) const = default;
};
struct ApiEndpointInfo {
  std::optional<std::string> id;  // absent: the caller's own perch
  bool operator==(const ApiEndpointInfo&) const = default;
};

// ---- seals ----

struct SealDescribe {
  std::string token;
  bool operator==(const SealDescribe&) const = default;
};
struct SealVerify {
  std::string token;
  bool operator==(const SealVerify&) const = default;
};
using SealVerb = std::variant<SealDescribe, SealVerify>;
struct ApiSeal {
  SealVerb verb;
  bool operator==(const ApiSeal&) const = default;
};

// ---- history and digest ingestion ----

struct ApiHistoryLog {
  std::string id;
  AuthFlags auth;
  bool operator==(const ApiHistoryLog&) const = default;
};
struct ApiDigestEntry {
  std::string id;
  AuthFlags auth;
  bool operator==(const ApiDigestEntry&) const = default;
};

// ---- shell link (the link token is the proof) ----

struct ApiEmit {
  std::string id;
  std::string type;
  std::string payload;
  std::string link;
  bool operator==(const ApiEmit&) const = default;
};
struct ApiDrivePoll {
  std::string id;
  std::string link;
  bool operator==(const ApiDrivePoll&) const = default;
};
struct ApiTunnel {
  std::string id;
  std::string direction;  // any word; the verb accepts send or recv
  std::string link;
  bool operator==(const ApiTunnel&) const = default;
};
struct ApiOwnerShutdown {
  std::string id;
  std::string link;
  bool operator==(const ApiOwnerShutdown&) const = default;
};

// ---- access ----

struct ApiAccessRefresh {
  std::string subnet;
  std::string id;
  AuthFlags auth;
  bool operator==(const ApiAccessRefresh&) const = default;
};
struct ApiEmpower {
  std::string subnet;
  std::string id;
  std::string admin_code;
  AuthFlags auth;
  bool operator==(const ApiEmpower&) const = default;
};
struct ApiAccessNodeMode {
  std::string mode;  // "open" or "closed"
  std::string id;
  AuthFlags auth;
  bool operator==(const ApiAccessNodeMode&) const = default;
};
struct ApiAccessNodeSurfaceMode {
  std::string surface;  // unchecked here
  std::string mode;     // "open", "closed" or "unset"
  std::string id;
  AuthFlags auth;
  bool operator==(const ApiAccessNodeSurfaceMode&) const = default;
};

// ---- adapter feeds ----

struct ApiCapability {
  bool operator==(const ApiCapability&) const = default;
};
struct ApiHint {
  std::string session;
  bool operator==(const ApiHint&) const = default;
};
struct ApiIoEvents {
  std::string id;
  std::optional<std::uint64_t> after;
  std::optional<std::uint64_t> limit;
  AuthFlags auth;
  bool operator==(const ApiIoEvents&) const = default;
};
struct ApiNowSignal {
  std::string id;
  std::string session;
  std::string user_input;    // empty when not given
  std::string agent_output;  // empty when not given
  bool spec_manifest = false;
  std::optional<std::filesystem::path> spec_file;
  bool operator==(const ApiNowSignal&) const = default;
};

// The verbs in their fixed order (0 seed ... 31 owner-shutdown): a verb's name is
// looked up by its index, so the order is part of the contract.
using ApiVerb =
    std::variant<ApiSeed, ApiListen, ApiBind, ApiBindShell, ApiState, ApiEchoGate, ApiPoll, ApiPsycheDownload,
                 ApiWorkerStart, ApiWorkerStop, ApiWorkerPoll, ApiBoundary, ApiSessionEnd, ApiPresence, ApiDrivenBy,
                 ApiEndpointInfo, ApiSeal, ApiHistoryLog, ApiDigestEntry, ApiEmit, ApiDrivePoll, ApiTunnel,
                 ApiAccessRefresh, ApiEmpower, ApiAccessNodeMode, ApiAccessNodeSurfaceMode, ApiCapability, ApiHint,
                 ApiIoEvents, ApiNowSignal, ApiShutdown, ApiOwnerShutdown>;
inline constexpr std::size_t api_verb_count = 32;

// One `qel api` command line.
struct ApiArgs {
  std::optional<std::string> adapter;  // name or name:profile, unsplit
  std::optional<std::filesystem::path> manifest;
  ApiVerb verb;
  bool operator==(const ApiArgs&) const = default;
};

// Record side: each reads the matches of one command.
qel::Result<ApiArgs, argparse::ParseError> parse_api_args(argparse::Matches& api);
qel::Result<ApiVerb, argparse::ParseError> parse_api_verb(argparse::Matches& api);
qel::Result<SealVerb, argparse::ParseError> parse_seal_verb(argparse::Matches& seal);

// The verb's name at an index of `ApiVerb`.
std::string_view api_verb_name(std::size_t index);
// The verb words as typed: "poll", "seal describe".
std::string command_path(const ApiArgs& a);

namespace api {

// The one-line verdict of a shell-binary bind that no shell instance answers.
std::string refuse_bind_shell();

}  // namespace api

// The group options and the verbs.
void define_api(argparse::CmdDef& api);

}  // namespace qel::cli
