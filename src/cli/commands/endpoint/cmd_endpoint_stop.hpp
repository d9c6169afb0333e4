// Taking an endpoint out of service on this node: stop (record the intent, tear its
// hosted session down, then stamp it down), shutdown (an endpoint's own verb), and the
// suspend and wake rest transitions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "client/daemon_config.hpp"
#include "client/rest/rest_state.hpp"

namespace qel::cli {

// How the teardown ended: 0/1 still listed (pid unknown/known), 2 nothing asked (no
// readable record), 3 broker unreachable or no session, 4 gone in time, 5 the root
// process was already gone, 6 the daemon takes connections and does not answer (what
// runs is not known).
struct Teardown {
  int verdict = 3;
  std::optional<std::uint32_t> pid;
  std::optional<std::uint64_t> session;  // the broker's number for the session asked to end
  std::string silent;                    // 6: the daemon's silence, in its words
  bool asked = false;                    // 6: the session was asked to end before the daemon fell silent
};
Teardown locate_hosted_session(std::string_view id, std::uint32_t bound_secs);
std::string kill_hosted_subtree(std::string_view tag, std::string_view id, const std::optional<std::uint32_t>& pid);

struct StopOutcome {
  enum class Kind : std::uint8_t { Stopped, StoppedStale, Survived, Nothing, Silent } kind = Kind::Nothing;
  bool marker_removed = false;
  // Silent: the daemon's words and what this stop did (nothing, or the ask alone).
  std::string silent;
  bool address_removed = false;
  std::optional<std::uint32_t> pid;
  bool ended_session = false;  // the broker hosted a session and it left within the bound
};
StopOutcome stop_endpoint(std::string_view id);
int cmd_endpoint_stop(std::string_view id);
int cmd_endpoint_shutdown(const std::optional<std::string>& id);

enum class RestKind : std::uint8_t { Suspend, Wake };

struct RestDone {
  client::rest::RestShift shift;
};
struct RestFailed {
  std::string text;
};
struct RestHostedElsewhere {
  std::string node;
};
struct RestAlreadyThere {
  std::vector<std::string> nodes;
};
struct RestHostedOnSeveral {
  std::vector<std::string> nodes;
};
struct RestNoInstance {};
// Not hosted here, and the transition asked for is one that only this node can make.
struct RestNotHostedHere {};
using RestTransitionOutcome = std::variant<RestDone, RestFailed, RestHostedElsewhere, RestAlreadyThere,
                                           RestHostedOnSeveral, RestNoInstance, RestNotHostedHere>;
// The transition on this node; with the fallback, an endpoint this node does not
// host is looked up in the roster snapshots instead (suspend and wake only).
RestTransitionOutcome rest_transition_local(client::rest::RestRequest request, bool remote_fallback,
                                            std::string_view id, const client::DaemonConfig& config,
                                            std::optional<bool> live_hint);
RestTransitionOutcome rest_transition_local(RestKind kind, bool remote_fallback, std::string_view id,
                                            const client::DaemonConfig& config,
                                            std::optional<bool> live_hint);

// `brings_up`: the caller starts the session itself after the wake (go).
int endpoint_rest_verb(std::string_view target, RestKind kind, std::string_view tag, bool remote_fallback,
                       bool brings_up = false);
int remote_rest_verb(std::string_view address, std::string_view kind_word, std::string_view tag);
void print_resume_note(std::string_view id);

}  // namespace qel::cli
