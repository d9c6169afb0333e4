// The engine room, this node's operator seat: the endpoint "engine-room" and its
// provisioning record identity/trust/engine-room.json.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "proto/json.hpp"
#include "store/util/util.hpp"

namespace qel::proto::json {
template <class T>
struct RecordDef;
}  // namespace qel::proto::json

namespace qel::store {

struct EngineRoom {
  std::string home_subnet;                // the anchor subnet
  std::string adapter;                    // the harness adapter it is bound to
  std::vector<std::string> advertise_to;  // subnets it is advertised to
  std::uint64_t provisioned_ms = 0;

  bool operator==(const EngineRoom&) const = default;
  static const proto::json::RecordDef<EngineRoom>& json_def();
};

qel::Result<EngineRoom, proto::json::Error> parse_engine_room(std::string_view text);
std::string engine_room_text(const EngineRoom& r);  // pretty

}  // namespace qel::store

namespace qel::store::engine_room {

inline constexpr std::string_view id = "engine-room";

// None when the file is absent, unreadable or does not parse.
std::optional<EngineRoom> load();
std::optional<EngineRoom> read_from(const std::filesystem::path& path);
// Creates the parent directories, then replaces the file atomically (not durable).
IoResult<void> write_to(const EngineRoom& record, const std::filesystem::path& path);

// The engine room's perch.
std::filesystem::path endpoint_dir();

// The non-empty session id recorded in the engine room's info.json, else none.
std::optional<std::string> current_session_id();
// For "engine-room" only: removes the empowerments of its recorded session; any other
// name does nothing.
qel::Result<void, std::string> drop_session_empowerments(std::string_view endpoint);

// Online only when its info.json reads with `controlled` true and engine-room.json
// reads; offline otherwise.
bool is_offline();

// The refusal of a hand bring-up of the engine room's id; none for every other id.
std::optional<std::string> reserved_name_error(std::string_view endpoint);

}  // namespace qel::store::engine_room
