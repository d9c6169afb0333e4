#include "store/context/engine_room_briefing.hpp"

#include "store/access/surfaces.hpp"

namespace qel::store::engine_room {

namespace {

std::string_view mode_word(bool closed) { return closed ? "closed" : "open"; }

std::string_view controller_text(ControllerState c) {
  switch (c) {
    case ControllerState::Online: return "online (a controller is at the controls)";
    case ControllerState::Offline: return "offline (no controller)";
    case ControllerState::Unknown: break;
  }
  return "unknown";
}

std::string_view node_mode_text(NodeMode m) {
  switch (m) {
    case NodeMode::Open: return "open";
    case NodeMode::Closed: return "closed";
    case NodeMode::NotSet: break;
  }
  return "not set (the chain bottoms out open)";
}

std::string build_seat_text() {
  std::string out = "Seat: engine room, this node's admin surface for node-tier access policy.\n\n";
  for (std::string_view line : {
           "## Rule tiers \xE2\x80\x94 first match wins",
           "| # | tier                     | subjects                        | written with                          |",
           "|---|--------------------------|---------------------------------|---------------------------------------|",
           "| 1 | endpoint-scope rule rows | endpoint / node / subnet-any-of | qel endpoint access <subject>         |",
           "| 2 | node-scope rule rows     | node / subnet-any-of            | qel node access <subject>             |",
           "| 3 | endpoint mode            | per-surface or blanket          | endpoint owner                        |",
           "| 4 | node mode                | per-surface or blanket          | qel api access-node-mode              |",
           "|   |                          |                                 | qel api access-node-surface-mode (ER) |",
           "| 5 | captured subnet mode     | per shared subnet               | join capture / access-refresh         |",
           "Nothing matched \xE2\x87\x92 open. DISCOVER: open at every closed tier unless a rule or",
           "per-surface mode names it.",
       }) {
    out += line;
    out += '\n';
  }
  out += '\n';
  out += "## Control surfaces\n";
  out += access::render_surface_table(access::CONTROL_SURFACES);
  out += "A rule covers only the surfaces it lists; unlisted surfaces fall through to the\ntiers below. ";
  out += "On by default, and so NOT reached by a blanket closed\nposture: ";
  bool first = true;
  for (auto name : access::default_open_surface_names()) {
    if (!first) out += ", ";
    out += name;
    first = false;
  }
  out += ". The per-surface verb in tier 4 is the only thing that closes one.\n\n";
  for (std::string_view line : {
           "## Discipline (binding on this seat)",
           "- A rule does exactly what its tuple says. After every write, restate the",
           "  written tuple verbatim \xE2\x80\x94 subject, tier, surfaces \xE2\x80\x94 never a paraphrase of",
           "  what was intended.",
           "- Endpoint-scope \xE2\x89\xA0 node-wide. An instruction that doesn't name its tier",
           "  (\"allow DISCOVER under MY_SUBNET\") gets a clarifying question, not a guess.",
           "- A notice printed at accept time (conjunction, surface-default) is relayed",
           "  to the human as printed, not reinterpreted.",
       }) {
    out += line;
    out += '\n';
  }
  return out;
}

}  // namespace

std::string briefing_text(const EngineRoomBriefing& b) {
  std::string out = "ENGINE ROOM \xE2\x80\x94 session briefing\n\n";
  if (b.empowered_subnet) {
    out += "empowered for " + *b.empowered_subnet +
           " via admin bring-up \xE2\x80\x94 this seat may set that subnet's control-surface modes until the session "
           "ends or the controller detaches\n\n";
    out += "  qel api empower <subnet> <id> --admin-code <CODE>\n";
    out += std::string(47, ' ') + "take authority over a subnet's posture\n\n";
  }
  out += "What you are answerable for:\n";
  out += "  - Authority here lasts exactly one controller seat: when this viewport\n";
  out += "    detaches or is taken, every empowerment you hold is revoked.\n";
  out += "  - Nothing you set here reaches another node's rules. A subnet's declared\n";
  out += "    posture is a declaration; this node adopting it is a separate act.\n";
  out += "  - You are not advertised to anyone you have not chosen.\n";
  out += "\nPosture right now:\n";
  out += "  engine room        " + std::string(controller_text(b.controller)) + "\n";
  if (!b.anchor_subnet.empty()) out += "  anchor subnet        " + b.anchor_subnet + "\n";
  out += "  this node          " + std::string(node_mode_text(b.node_mode)) + "\n";
  for (const auto& [subnet, closed] : b.subnet_modes)
    out += "  subnet " + subnet + "         " + std::string(mode_word(closed)) + " (captured at join)\n";
  out += "\n";
  if (b.pending_declarations.empty()) {
    out += "Pending declarations: none \xE2\x80\x94 every subnet you hold is enforcing what it declares.\n";
  } else {
    out += "Pending declarations (seen, NOT adopted \xE2\x80\x94 this node still enforces the old one):\n";
    for (const auto& [subnet, closed] : b.pending_declarations)
      out += "  " + subnet + " now declares " + std::string(mode_word(closed)) + " \xE2\x80\x94 `qel api access-refresh " +
             subnet + " engine-room` adopts it\n";
  }
  out += "  qel api access-refresh <subnet> <id>          adopt a posture that subnet declares\n\n";
  out += "Ruleset:\n";
  if (b.rules.empty())
    out += "(no rules \xE2\x80\x94 every decision comes from the posture tiers above)\n";
  else
    out += access::list_rules_text(b.rules);
  return out;
}

spool::Result<void> deliver_briefing(const std::filesystem::path& engine_room_dir, const EngineRoomBriefing& b) {
  return spool::enqueue(engine_room_dir, kBriefingSender, briefing_text(b));
}

const std::string& seat_role_text() {
  static const std::string text = build_seat_text();
  return text;
}

}  // namespace qel::store::engine_room
