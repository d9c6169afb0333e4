// Endpoint rest states (active, dormant, suspended) as info.json keeps them, their
// texts, and the marker that asks the registry pump to advertise at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace qel::client {

namespace registryhost {
// Touches identity/advertise-now so the registry pump advertises at once; failures
// are ignored.
void request_advertise_now();
}  // namespace registryhost

namespace rest {

enum class RestState : std::uint8_t { Active = 0, Dormant = 1, Suspended = 2 };
enum class RestRequest : std::uint8_t { Idle = 0, Shift = 1, Suspend = 2, AutoSuspend = 3, Wake = 4 };

std::string_view state_text(RestState s);
std::optional<RestState> parse_state(std::string_view text);

struct RestInfo {
  RestState state = RestState::Active;
  std::optional<std::uint64_t> dormant_since_ms;
  std::optional<std::uint64_t> auto_suspend_after_ms;
};

struct RestShift {
  std::uint8_t change = 2;  // 0 rewritten, 1 a live endpoint put to rest, 2 unchanged
  std::uint8_t from = 0;    // 0 live and awake, 1 dormant or unbound, 2 suspended or gone
  RestState state = RestState::Active;
};

// The word of a shift's `from` in transition lines: active, dormant or suspended.
std::string_view from_text(std::uint8_t from);

std::optional<RestInfo> read_state(const std::filesystem::path& dir);
bool is_resting(const std::filesystem::path& dir);

// The words of the refusal for an endpoint this node keeps no record of.
inline constexpr std::string_view kNotHostedHere = "is not hosted on this node";

// An empty marker file, its directory created; failures are ignored.
void touch_marker(const std::filesystem::path& path);

}  // namespace rest
}  // namespace qel::client
