// One more try for a request whose lease was lost with its connection: the broker
// says "no longer held" when the network state an op produced went away (a restart,
// a dropped peer), and a fresh op id on a fresh dial is then safe to send.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "client/brain_requests.hpp"
#include "platform/result.hpp"

namespace qel::cli {

inline constexpr std::string_view reset_retry_text =
    "the connection to the target was reset during the request; try again";

// `attempt` dials and sends, returning qel::Result<T, std::string>; `advance` draws
// the next op id before the second try (its failure is returned as it stands).
template <class Attempt, class Advance>
auto retry_on_reset(Attempt&& attempt, Advance&& advance) -> decltype(attempt()) {
  auto r = attempt();
  if (r || !client::broker::is_lock_lost(std::string_view(r.error()))) return r;
  if (auto a = advance(); !a) return std::unexpected(std::string(std::move(a.error())));
  r = attempt();
  if (!r && client::broker::is_lock_lost(std::string_view(r.error())))
    return std::unexpected(std::string(reset_retry_text));
  return r;
}

// For attempts that take their op id themselves.
template <class Attempt>
auto retry_on_reset(Attempt&& attempt) -> decltype(attempt()) {
  return retry_on_reset(std::forward<Attempt>(attempt), [] { return qel::Result<void, std::string>{}; });
}

}  // namespace qel::cli
