// The two texts that brief the agent in the engine-room seat: the session briefing,
// rendered afresh for each session that opens and left in its spool, and the seat
// text handed out as the engine room's live role.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "store/db/spool.hpp"
#include "store/access/access_listing.hpp"

namespace qel::store::engine_room {

// The sender of every row the engine room finds in its spool from the node itself.
inline constexpr std::string_view kBriefingSender = "qel-engine-room";

enum class ControllerState : std::uint8_t { Online, Offline, Unknown };
enum class NodeMode : std::uint8_t { Open, Closed, NotSet };

struct EngineRoomBriefing {
  std::string anchor_subnet;                                      // empty: none
  std::vector<std::pair<std::string, bool>> subnet_modes;         // (subnet, closed) captured at join
  std::vector<std::pair<std::string, bool>> pending_declarations;  // (subnet, closed) seen, not adopted
  std::vector<access::AccessRuleRow> rules;
  std::optional<std::string> empowered_subnet;
  ControllerState controller = ControllerState::Unknown;
  NodeMode node_mode = NodeMode::NotSet;
};

std::string briefing_text(const EngineRoomBriefing& b);
// Renders the briefing into the engine room's spool as a row from "qel-engine-room".
spool::Result<void> deliver_briefing(const std::filesystem::path& engine_room_dir, const EngineRoomBriefing& b);
// Built on first use, the same text for the rest of the process.
const std::string& seat_role_text();

}  // namespace qel::store::engine_room
