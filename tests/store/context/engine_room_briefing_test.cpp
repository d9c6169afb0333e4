/*
 * Checks the briefing text a controller seat receives, its delivery, and the role text for that
 * seat. The first two tests compare long literal passages, so any change of wording, spacing or
 * section order fails there and must be made in both places. The rules test instead builds its
 * expectation from the rule listing. Delivery goes through a real spool under a temporary home and
 * must carry the same text that briefing_text() returns. The last test ties the seat's role text
 * to what the context store reads as the engine room's live role.
 */
#include "store/context/engine_room_briefing.hpp"

#include <gtest/gtest.h>

#include "store/context/contextstore.hpp"
#include "store/db/spool.hpp"
#include "store/perch/perch.hpp"
#include "support/env.hpp"
#include "support/temp_home.hpp"

namespace qel::store::engine_room {
namespace {

// Both literal comparisons share this block. It ends with one newline, and the text joined after
// it begins with another, which makes the blank line before the posture section.
constexpr std::string_view kAnswerable =
    "What you are answerable for:\n"
    "  - Authority here lasts exactly one controller seat: when this viewport\n"
    "    detaches or is taken, every empowerment you hold is revoked.\n"
    "  - Nothing you set here reaches another node's rules. A subnet's declared\n"
    "    posture is a declaration; this node adopting it is a separate act.\n"
    "  - You are not advertised to anyone you have not chosen.\n";

// A default briefing has no subnet, no mode and no controller state. Optional lines vanish
// entirely, while the node mode and the empty lists say in words that nothing is set; the adopt
// command is shown even with nothing pending.
TEST(EngineRoomBriefing, BareSessionReadsStraightThrough) {
  EngineRoomBriefing b;
  const std::string want = std::string("ENGINE ROOM — session briefing\n\n") + std::string(kAnswerable) +
                           "\nPosture right now:\n"
                           "  engine room        unknown\n"
                           "  this node          not set (the chain bottoms out open)\n"
                           "\n"
                           "Pending declarations: none — every subnet you hold is enforcing what it declares.\n"
                           "  qel api access-refresh <subnet> <id>          adopt a posture that subnet declares\n\n"
                           "Ruleset:\n"
                           "(no rules — every decision comes from the posture tiers above)\n";
  EXPECT_EQ(briefing_text(b), want);
}

TEST(EngineRoomBriefing, EmpoweredSessionWithSubnetsAndPendingDeclarations) {
  EngineRoomBriefing b;
  b.anchor_subnet = "home";
  // The flag in both lists means closed: lab is true and prints as closed, home is false and
  // prints as open. The entries appear in the order given, not sorted, as the pending list with
  // lab first shows.
  b.subnet_modes = {{"home", false}, {"lab", true}};
  b.pending_declarations = {{"lab", true}, {"home", false}};
  b.empowered_subnet = "home";
  b.controller = ControllerState::Online;
  b.node_mode = NodeMode::Closed;
  const std::string text = briefing_text(b);
  const std::string head =
      "ENGINE ROOM — session briefing\n\n"
      "empowered for home via admin bring-up — this seat may set that subnet's control-surface modes until the "
      "session ends or the controller detaches\n\n"
      "  qel api empower <subnet> <id> --admin-code <CODE>\n" +
      std::string(47, ' ') + "take authority over a subnet's posture\n\n" + std::string(kAnswerable) +
      "\nPosture right now:\n"
      "  engine room        online (a controller is at the controls)\n"
      "  anchor subnet        home\n"
      "  this node          closed\n"
      "  subnet home         open (captured at join)\n"
      "  subnet lab         closed (captured at join)\n"
      "\n"
      "Pending declarations (seen, NOT adopted — this node still enforces the old one):\n"
      "  lab now declares closed — `qel api access-refresh lab engine-room` adopts it\n"
      "  home now declares open — `qel api access-refresh home engine-room` adopts it\n"
      "  qel api access-refresh <subnet> <id>          adopt a posture that subnet declares\n\n"
      "Ruleset:\n";
  // Only the part up to the ruleset heading is compared; what follows the heading is covered by
  // the rules test.
  EXPECT_EQ(text.substr(0, head.size()), head);

  // The same object is changed step by step, so the two pending declarations are still set. That
  // is why the next search expects "Pending" right after the posture lines.
  b.controller = ControllerState::Offline;
  b.node_mode = NodeMode::Open;
  b.empowered_subnet.reset();
  b.anchor_subnet.clear();
  b.subnet_modes.clear();
  const std::string bare = briefing_text(b);
  // The searched text spans several lines on purpose: a leftover anchor or subnet line between
  // them would break the match.
  EXPECT_NE(bare.find("  engine room        offline (no controller)\n  this node          open\n\nPending"),
            std::string::npos)
      << bare;
  EXPECT_EQ(bare.find("anchor subnet"), std::string::npos);
  EXPECT_EQ(bare.find("empowered for"), std::string::npos);
  EXPECT_EQ(bare.find("qel api empower"), std::string::npos);
}

TEST(EngineRoomBriefing, RulesAreTheRuleListing) {
  EngineRoomBriefing b;
  access::AccessRuleRow row;
  row.scope = "node";
  row.tier = "node-rule";
  row.subject = "node:abcd";
  row.surface = "MSG";
  row.decision = "allow";
  row.provenance = "user";
  b.rules = {row};
  const std::string text = briefing_text(b);
  // The tail comes from the listing function itself, so this pins that the briefing embeds the
  // listing unchanged, not how a listing looks.
  const std::string tail = "Ruleset:\n" + access::list_rules_text(b.rules);
  // The sizes are unsigned. Without this guard a text that is too short would wrap the subtraction
  // below, and substr would throw instead of reporting a failure.
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  EXPECT_EQ(text.find("(no rules"), std::string::npos);
}

TEST(EngineRoomBriefing, DeliveredAsASpoolRowFromTheEngineRoom) {
  test::TempDir tmp("qel-erb");
  test::EnvGuard env;
  // The variable has to be set before endpoint_dir() is called, or the path would not lie in the
  // temporary directory.
  env.set("QEL_HOME", tmp.path().string());
  const auto dir = perch::endpoint_dir("engine-room");
  EngineRoomBriefing b;
  b.anchor_subnet = "lab";
  ASSERT_TRUE(deliver_briefing(dir, b));
  auto rows = spool::list_undelivered(dir);
  ASSERT_TRUE(rows) << rows.error().text();
  ASSERT_EQ(rows->size(), 1u);
  // The sender's id is not the endpoint's own id, engine-room, which only selects the directory.
  EXPECT_EQ((*rows)[0].from_id, "qel-engine-room");
  EXPECT_EQ((*rows)[0].body, briefing_text(b));
}

TEST(EngineRoomSeat, OneTextForTheProcessAndTheEngineRoomsLiveRole) {
  const std::string& a = seat_role_text();
  // Comparing addresses shows that repeated calls hand out one and the same string, not equal
  // copies.
  EXPECT_EQ(&a, &seat_role_text());
  // With a start position of 0, rfind can match only at the very beginning, so this is a prefix
  // test.
  EXPECT_EQ(a.rfind("Seat: engine room, this node's admin surface for node-tier access policy.\n\n"
                    "## Rule tiers — first match wins\n",
                    0),
            0u);
  // The pieces run across section borders, so a lost blank line or a section out of order fails
  // even if each section is right by itself.
  for (std::string_view piece : {
           "| 5 | captured subnet mode     | per shared subnet               | join capture / access-refresh         |\n"
           "Nothing matched ⇒ open. DISCOVER: open at every closed tier unless a rule or\n"
           "per-surface mode names it.\n\n## Control surfaces\n  MSG — direct messages (a grant binds the single sender)\n",
           "  FORK — forking this endpoint, mind and all (a grant admits the whole machine)\n"
           "A rule covers only the surfaces it lists; unlisted surfaces fall through to the\n"
           "tiers below. On by default, and so NOT reached by a blanket closed\n"
           "posture: DISCOVER, WEB. The per-surface verb in tier 4 is the only thing that closes one.\n\n"
           "## Discipline (binding on this seat)\n",
           "  (\"allow DISCOVER under MY_SUBNET\") gets a clarifying question, not a guess.\n"
           "- A notice printed at accept time (conjunction, surface-default) is relayed\n"
           "  to the human as printed, not reinterpreted.\n",
       })
    EXPECT_NE(a.find(piece), std::string::npos) << piece;
  EXPECT_TRUE(a.ends_with("  to the human as printed, not reinterpreted.\n"));
  // The root does not exist, so no role file can be read; for this id the built-in text is the
  // answer.
  EXPECT_EQ(contextstore::read_live_role("/nonexistent", "engine-room"), a);
}

}  // namespace
}  // namespace qel::store::engine_room
