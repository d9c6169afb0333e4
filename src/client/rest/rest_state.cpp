/*
 * Converts rest states to and from their stored text, reads them out of an endpoint's record, and
 * touches marker files. state_text and parse_state must stay exact inverses, since what one writes
 * the other reads back.
 */
#include "client/rest/rest_state.hpp"

#include <system_error>

#include "store/perch/info_json.hpp"
#include "store/perch/perch.hpp"
#include "store/util/util.hpp"

namespace qel::client {

namespace fs = std::filesystem;

void registryhost::request_advertise_now() { rest::touch_marker(store::perch::identity_dir() / "advertise-now"); }

namespace rest {

void touch_marker(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  (void)store::save_state(path, "", false);
}

std::string_view state_text(RestState s) {
  switch (s) {
    case RestState::Active: return "active";
    case RestState::Dormant: return "dormant";
    case RestState::Suspended: return "suspended";
  }
  // Reached only by a value outside the enum.
  return "active";
}

// The match is case-sensitive: "Active" gives none.
std::optional<RestState> parse_state(std::string_view text) {
  if (text == "active") return RestState::Active;
  if (text == "dormant") return RestState::Dormant;
  if (text == "suspended") return RestState::Suspended;
  return std::nullopt;
}

std::string_view from_text(std::uint8_t from) {
  return from == 0 ? "active" : from == 1 ? "dormant" : "suspended";
}

// None covers a missing record, a record without a rest state, and unknown text alike.
std::optional<RestInfo> read_state(const fs::path& dir) {
  auto rec = store::info_json::read(dir);
  if (!rec || !rec->rest_state) return std::nullopt;
  auto state = parse_state(*rec->rest_state);
  if (!state) return std::nullopt;
  return RestInfo{*state, rec->dormant_since_ms, rec->auto_suspend_after_ms};
}

// Goes by the stored state alone, without the liveness check that transition makes; an unknown
// state counts as not resting.
bool is_resting(const fs::path& dir) {
  auto info = read_state(dir);
  return info && info->state != RestState::Active;
}

}  // namespace rest
}  // namespace qel::client
