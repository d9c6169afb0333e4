// Endpoint rest transitions, kept in the endpoint's info.json, with their side
// effects: the echo marker, the wake markers, the owner's shells and an early
// registry advertisement.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "client/rest/rest_state.hpp"
#include "platform/result.hpp"

namespace qel::client::rest {

// Why a transition did not happen: this node keeps no record of the endpoint, or the
// new state could not be written.
struct RestError {
  enum class Kind : std::uint8_t { NotHostedHere, Persist };
  Kind kind = Kind::Persist;
  std::string text;
};

qel::Result<RestShift, RestError> transition(std::string_view endpoint, RestRequest request, std::uint64_t now_ms,
                                               std::optional<std::uint64_t> default_auto_suspend_ms,
                                               std::optional<bool> live_hint);
// A session this node has just brought up is awake: a rest state left from before it
// (dormant after a detach, suspended after a stop) is woken to active. An endpoint
// with no rest state, or an active one, is left as it is (change 2).
qel::Result<RestShift, RestError> wake_brought_up(std::string_view endpoint, std::uint64_t now_ms);
void on_wake(std::string_view endpoint);
void mark_echo_edge(std::string_view endpoint);
void cascade_shells(std::string_view endpoint, const RestShift& shift);

}  // namespace qel::client::rest
