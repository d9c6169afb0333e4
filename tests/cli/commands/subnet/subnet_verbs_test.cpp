/*
 * Pins the exact operator text, exit codes and stored state of the subnet commands. The first
 * tests feed fixed values to formatting and matching functions and compare whole strings, so a
 * change of wording has to be made here too. The later ones run the create, leave, prune and
 * attach paths against store files in a temporary home, then reload those files to see what
 * changed and what stayed. SubnetTrustVerbs seeds two overlapping subnets for the verbs that need
 * elevation, and the counts its tests expect follow from that seed.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "cli/commands/subnet/elevation.hpp"
#include "cli/commands/subnet/subnet_cmds.hpp"
#include "cli/commands/subnet/subnet_common.hpp"
#include "cli/home.hpp"
#include "client/daemon_config.hpp"
#include "net/pairing/meet_server.hpp"
#include "proto/identity.hpp"
#include "store/perch/info_json.hpp"
#include "store/perch/perch.hpp"
#include "store/serving/subnet_detachments.hpp"
#include "store/access/access.hpp"
#include "store/identity/node_key.hpp"
#include "store/trust/roster.hpp"
#include "store/trust/subnet.hpp"
#include "support/files.hpp"

namespace qel::cli {
namespace {

namespace fs = std::filesystem;
using wire::msg::PairJoinReply;

TEST(SubnetJoinVerdicts, OneLinePerFailureClass) {
  // Builds a refused reply whose detail is fixed, so a case differs from its neighbours only in
  // failure class and retry time.
  auto reply = [](std::optional<std::string> cls, std::optional<std::uint64_t> retry = std::nullopt) {
    return PairJoinReply{false, std::move(cls), retry, "the detail"};
  };
  // The class picks the line, and for "rate-limited" the retry value picks between two: 42 gives
  // JOIN_RATE_LIMITED with the wait, no value gives JOIN_BUSY. Classes match by exact case, so
  // "Wrong-Code" falls to the generic JOIN_FAIL line with the raw detail, as do an unknown class
  // and a missing one. The last case holds a real newline in the detail, which must come out as a
  // backslash and an n so that the verdict stays on one line.
  const std::pair<PairJoinReply, std::string> cases[] = {
      {reply("wrong-code"),
       "JOIN_FAIL:home: wrong code — it is not a code of the seed the member that answered holds. If the seed was "
       "rotated lately (`qel subnet revoke …`), the member that showed the code may not have the new seed yet: a "
       "member takes it within about 10 s once its daemon runs and reaches another member, so start its daemon if "
       "it is stopped (`qel node start` there) and read its code again after a few seconds, or read the code off "
       "the member the revoke ran on. Otherwise read the CURRENT code off the member machine (`qel subnet "
       "show-code`) and retry\n"},
      {reply("clock-skew"),
       "JOIN_FAIL:home: the member rejected this machine's clock — sync time (within ±30s) and retry\n"},
      {reply("rate-limited", 42), "JOIN_RATE_LIMITED:home: too many failed attempts — retry in 42s\n"},
      {reply("rate-limited"),
       "JOIN_BUSY:home: the member takes no new pairing just now — another machine is pairing with it, or "
       "connections that have not asked for a pairing hold all its waiting places (it lets those go within a few "
       "seconds) — retry in a few seconds\n"},
      {reply("no-seed-holder"),
       "NO_SEED_HOLDER:home: no member answered the rendezvous: none was found on this machine or the local "
       "network.\n"
       "- Is a member machine online (its qel daemon running) on this machine or the same local network?\n"
       "- Does the network let through multicast DNS (UDP 5353) and the member's QUIC port?\n"
       "- Same subnet name on both sides? (names are exact)\n"
       "- A member on another network is not found by the code alone.\n"
       "detail: the detail\n"},
      {reply("unknown-subnet"), "JOIN_FAIL:home: the answering machine holds no subnet by that name\n"},
      {reply("other"), "JOIN_FAIL:home: the detail\n"},
      {reply("Wrong-Code"), "JOIN_FAIL:home: the detail\n"},
      {reply(std::nullopt), "JOIN_FAIL:home: the detail\n"},
      {PairJoinReply{false, "other", std::nullopt, "two\nlines"}, "JOIN_FAIL:home: two\\nlines\n"},
  };
  for (const auto& [r, line] : cases) EXPECT_EQ(join_failure_text("home", r), line) << r.class_.value_or("(none)");
}

TEST(SubnetJoinVerdicts, CeremonyClockAndProgressLines) {
  // The step is the time divided by 30, rounded down: 1700000000 / 30 is 56666666.67, printed as
  // 56666666.
  EXPECT_EQ(ceremony_clock_line(1700000000, 0, true),
            "  ceremony clock: TOTP step 56666666, offset +0s, NTP-corrected\n");
  // 59 and 60 sit on the two sides of a step boundary: 59 / 30 rounds down to 1, 60 / 30 is 2. The
  // offset keeps its sign in both directions, and the flag alone decides between the corrected and
  // the uncorrected wording.
  EXPECT_EQ(ceremony_clock_line(59, -3, false),
            "  ceremony clock: TOTP step 1, offset -3s, UNCORRECTED (raw system clock — no NTP server answered)\n");
  EXPECT_EQ(ceremony_clock_line(60, 12, true), "  ceremony clock: TOTP step 2, offset +12s, NTP-corrected\n");
  EXPECT_EQ(search_progress_line(6), "  …still searching (6s elapsed, ~75s deadline) — Ctrl-C to stop\n");
}

TEST(SubnetCreateMode, AnswersAreTrimmedAndCaseBlind) {
  // The whole trimmed answer must be one of the two words: "opened" and "open closed" guard
  // against a prefix match. An unknown word, an empty answer and no answer at all give the same
  // nullopt, so a caller can't tell them apart from the result.
  const std::pair<std::optional<std::string>, std::optional<store::Mode>> cases[] = {
      {"open", store::Mode::Open},
      {"  OPEN ", store::Mode::Open},
      {"Closed", store::Mode::Closed},
      {"yes", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
      {"open closed", std::nullopt},
      {"opened", std::nullopt},
  };
  for (const auto& [answer, mode] : cases) EXPECT_EQ(parse_mode_answer(answer), mode) << answer.value_or("(none)");
}

TEST(SubnetStatusView, CapturedModeText) {
  store::Modes none;
  // With nothing captured there is no text at all rather than an empty string; the status table
  // further down shows its own "(none …)" wording for such a subnet.
  EXPECT_EQ(subnet_modes_text(none), std::nullopt);
  store::Modes open;
  open.all = store::Mode::Open;
  // Under a blanket open the default-open surfaces add nothing, so they are not listed.
  EXPECT_EQ(subnet_modes_text(open), "open");
  store::Modes closed;
  closed.all = store::Mode::Closed;
  // A blanket closed does not close DISCOVER and WEB, which stay open by default. The text has to
  // name them, or "closed" would claim more than is enforced.
  EXPECT_EQ(subnet_modes_text(closed), "closed (DISCOVER open (default), WEB open (default))");
  closed.per_surface["WEB"] = store::Mode::Closed;
  closed.per_surface["MSG"] = store::Mode::Open;
  // WEB now has its own entry, so it leaves the default list and only DISCOVER remains there. MSG
  // comes before WEB although it was added later: explicit entries are not in insertion order, and
  // the defaults follow them.
  EXPECT_EQ(subnet_modes_text(closed), "closed (MSG open, WEB closed, DISCOVER open (default))");
  // A default-open surface opened on purpose is pinned; without a blanket mode only
  // the surface entries show.
  closed.per_surface["WEB"] = store::Mode::Open;
  EXPECT_EQ(subnet_modes_text(closed), "closed (MSG open, WEB open (pinned), DISCOVER open (default))");
  store::Modes unset;
  unset.per_surface["WAKE"] = store::Mode::Closed;
  // No blanket mode means no leading word and no list of defaults, just the entry that was set.
  EXPECT_EQ(subnet_modes_text(unset), "WAKE closed");
}

TEST(SubnetStatusView, StandaloneAndWarnings) {
  SubnetStatusView running;
  running.daemon_running = true;
  const std::string standalone =
      "No subnets registered — this node is standalone.\n"
      "Local messaging works on this node; a subnet links your machines into one fabric.\n";
  EXPECT_EQ(subnet_status_text(running), standalone);
  // The size is in bytes: 51 for the first line, whose dash takes three bytes in UTF-8, plus 82
  // for the second.
  EXPECT_EQ(standalone.size(), 133u);

  SubnetStatusView stopped;
  // Asks for the view of the command without a verb, which adds the three hints. The running view
  // above leaves it unset and gets none.
  stopped.bare = true;
  auto text = subnet_status_text(stopped);
  EXPECT_EQ(text,
            "No subnets registered — this node is standalone.\n"
            "The daemon is NOT running — nothing is served until something starts it (any qel command auto-starts "
            "it, or `qel node run`).\n"
            "\nhint: `qel subnet create <name>` mints a new subnet on this machine\n"
            "hint: `qel subnet join <name>` pairs this machine into one (elevated)\n"
            "hint: `qel subnet show-code [name]` shows a subnet's joining code (elevated)\n"
            "warning: the qel-core daemon is NOT running on this node — these rows are last-known gossip, not live "
            "reachability; start it with any qel command (or `qel node run`).\n");
  // After an operator stop, commands do not start the daemon: the text says what does.
  stopped.stop_held = true;
  // The hold changes two places, the opening sentence and the closing warning. Both must drop the
  // promise of an automatic start, hence the two searches for absent text before the two for the
  // new wording.
  text = subnet_status_text(stopped);
  EXPECT_EQ(text.find("auto-starts"), std::string::npos) << text;
  EXPECT_EQ(text.find("any qel command"), std::string::npos) << text;
  EXPECT_NE(text.find("The daemon is NOT running — nothing is served until `qel node start` (an operator stop holds "
                      "the daemon off; commands do not start it meanwhile).\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("reachability; an operator stop holds the daemon off — `qel node start` lifts it.\n"),
            std::string::npos)
      << text;

  // The arguments are the last tick, the current time and the period, all in milliseconds. A pump
  // with no recorded tick gives no warning.
  EXPECT_EQ(pump_stall_warning(std::nullopt, 1'000'000, 30000), std::nullopt);
  EXPECT_EQ(pump_stall_warning(910'000, 1'000'000, 30000), std::nullopt) << "exactly three periods";
  // The limit is three periods and must be exceeded: 1,000,000 - 910,000 = 90,000 is still fine,
  // while 909,999 gives 90,001 and warns. The printed age is cut to whole seconds, so it reads
  // 90s.
  EXPECT_EQ(pump_stall_warning(909'999, 1'000'000, 30000),
            "warning: peer pump STALLED (90s since last tick) — subnet advertising/connecting is not running; restart "
            "the daemon\n");
  // The tick lies ahead of the current time, as after a clock step backwards. The age must be held
  // at 0, because a plain unsigned difference would wrap to a huge value and report a stall.
  EXPECT_EQ(pump_stall_warning(2'000'000, 1'000'000, 30000), std::nullopt) << "a tick in the future has age 0";
}

// A revoked node's way back is a code shown after the seed rotates: pairing again under
// the seed it was revoked under is refused, so the warning must not promise that.
TEST(SubnetStatusView, RevokedWarningNamesTheRotation) {
  SubnetStatusView v;
  v.daemon_running = true;
  // The revoked subnet is not among the rows, so the standalone text still comes first and the
  // warning is added after it. The subnet's name must be filled in at both commands of the remedy
  // as well as in the opening words.
  v.revoked_from = {"lab"};
  EXPECT_EQ(subnet_status_text(v),
            "No subnets registered — this node is standalone.\n"
            "Local messaging works on this node; a subnet links your machines into one fabric.\n"
            "warning: this node was REVOKED from subnet 'lab' by a member — its members no longer let it in, and a "
            "pairing under the seed it was revoked under is refused; it comes back only by joining with a code a "
            "member shows after the seed rotates (at the close of the revoke's window, or at once when a member runs "
            "`qel subnet revoke <this node> --force-rotate-seed`): `qel subnet leave lab`, then `qel subnet join "
            "lab`\n");
}

// Rows of two subnets: a member seen in the roster, a tombstoned one, nodes only the
// registry names, and a subnet minted before modes.
TEST(SubnetStatusView, TableRowsAndNamedDetails) {
  store::SubnetStore subnets;
  // The two records cover both ways a mode can stand: lab carries a declared mode, legacy-home has
  // none but has seen a declared change to open that is still pending.
  subnets.subnets.push_back({.name = "lab", .seed_hex = std::string(40, 'a'), .mode = store::Mode::Closed});
  subnets.subnets.push_back({.name = "legacy-home",
                             .seed_hex = std::string(40, 'b'),
                             .declared_seen = store::DeclaredSeen{store::Mode::Open, 77}});
  store::AccessStore access;
  store::CapturedSubnetModes cap;
  cap.subnet = "lab";
  cap.modes.all = store::Mode::Closed;
  access.captured_subnets.push_back(cap);
  store::RosterStore roster;
  roster.members.push_back({.pubkey_hex = "b1", .subnet = "lab"});
  roster.members.push_back({.pubkey_hex = "b2", .subnet = "lab"});
  // The tombstone leaves b2's member row in place, so the node count has to check tombstones and
  // not just count rows.
  roster.tombstone("lab", "b2", "1");
  SnapshotSet snaps;
  wire::Instance far;
  far.node = "c3";
  wire::Instance self;
  self.node = "a0";
  // Endpoint e1 lives on two nodes and e2 on one of the same two. That makes three instances but
  // two endpoints, and a0 must not be counted twice.
  snaps["lab"].by_id["e1"] = {far, self};
  snaps["lab"].by_id["e2"] = {self};

  // "a0" is this node's own id, and the missing name means no filter, so both subnets come back in
  // store order.
  auto rows = subnet_status_rows(subnets, access, roster, snaps, "a0", std::nullopt);
  ASSERT_EQ(rows.size(), 2u);
  // Own node, live roster members and registry nodes are joined into one set; b2 is out through
  // its tombstone.
  EXPECT_EQ(rows[0].node_count, 3u);  // a0, b1, c3
  EXPECT_EQ(rows[0].endpoint_count, 2u);
  // No roster row or snapshot exists for legacy-home, yet this node itself counts as a member.
  EXPECT_EQ(rows[1].node_count, 1u);
  SubnetStatusView v;
  v.daemon_running = true;
  v.rows = rows;
  v.reachability_line = "peer reachability: healthy";
  // Column widths follow the longest cell: "legacy-home" has 11 characters, so the first column is
  // 13 wide with its two spaces of gap, and a longer name would shift every row.
  EXPECT_EQ(subnet_status_text(v),
            "SUBNET       NODES  ENDPOINTS  MODE                                 CAPTURED HERE\n"
            "lab          3      2          closed                               closed (DISCOVER open (default), WEB "
            "open (default))\n"
            "legacy-home  1      0          (none — minted before subnet modes)  (none — chain bottoms out open)\n"
            "peer reachability: healthy\n");

  // Now one subnet is asked for by name, and this node's own id is unknown. It still counts in
  // node_count, but there is no id to list, which is why the JSON below pairs a count of 1 with an
  // empty "nodes" array.
  v.rows = subnet_status_rows(subnets, access, roster, snaps, "", "legacy-home");
  v.named = true;
  v.reachability_line.reset();
  auto text = subnet_status_text(v);
  EXPECT_NE(text.find("  mode declared by subnet: (none — minted before subnet modes)\n"
                      "  mode captured here (enforced fallback): (none — chain bottoms out open)\n"
                      "  declared change PENDING: open (seen at unix-ms 77; this node's posture is unchanged until the "
                      "engine room adopts it via access-refresh)\n"),
            std::string::npos)
      << text;

  // Parsing into ordered_json keeps the keys in the order written, so the dump below checks key
  // order as well as values.
  auto j = nlohmann::ordered_json::parse(subnet_status_json(v, std::nullopt, store::InboundRecord{}));
  EXPECT_EQ(j["daemon_running"], true);
  // Values that are not known are left out rather than written as null. The same holds below for
  // the mode that legacy-home lacks.
  EXPECT_FALSE(j.contains("peer_health"));
  ASSERT_EQ(j["subnets"].size(), 1u);
  EXPECT_EQ(
      j["subnets"][0].dump(),
      R"({"name":"legacy-home","node_count":1,"endpoint_count":0,"nodes":[],"pending_declared_mode":"open","pending_seen_ms":77})");
  // A default record still yields an object, so a reader can rely on the key being there.
  EXPECT_TRUE(j["inbound"].is_object());
}

TEST(SubnetDaemonOnline, SubnetsJoinedSummary) {
  store::SubnetStore s;
  // The line character U+2500 takes three bytes in UTF-8, so the rule is built by appending a
  // string; a std::string fill constructor repeats a single char only. Its 18 characters match the
  // length of the heading.
  const std::string rule18 = [] {
    std::string r;
    for (int i = 0; i < 18; ++i) r += "\u2500";
    return r;
  }();
  std::string rule40;
  for (int i = 0; i < 40; ++i) rule40 += "\u2500";
  EXPECT_EQ(subnets_joined_text(s, {}, true), "qel subnets joined\n" + rule18 + "\n  (none)\n" + rule40 + "\n");
  s.subnets.push_back({.name = "lab"});
  s.subnets.push_back({.name = "home"});
  EXPECT_EQ(subnets_joined_text(s, store::subnet_detachments::from_names({"home"}), true),
            "qel subnets joined\n" + rule18 + "\n  lab: attached\n  home: detached\n" + rule40 + "\n");
  // With the last argument false, lab changes from attached to "no connection" while home stays
  // detached: a detachment takes precedence over the connection state.
  EXPECT_EQ(subnets_joined_text(s, store::subnet_detachments::from_names({"home"}), false),
            "qel subnets joined\n" + rule18 + "\n  lab: no connection\n  home: detached\n" + rule40 + "\n");
}

TEST(SubnetNotifyTarget, AnchorSubnetResolution) {
  store::SubnetStore s;
  s.subnets.push_back({.name = "lab"});
  using R = qel::Result<std::string, std::string>;
  // The columns are explicit target, issuer's anchor and expected result. A target decides alone:
  // "home" is refused although the anchor "lab" is held, with no silent fallback to another
  // subnet. The two refusals for a subnet not held differ, since a bad anchor is cured by passing
  // --target and a bad target is not.
  const std::tuple<std::optional<std::string>, std::optional<std::string>, R> cases[] = {
      {"lab", "home", R("lab")},
      {"home", "lab", R(std::unexpected("NO_SUBNET:home — this node is not a member"))},
      {std::nullopt, std::nullopt,
       R(std::unexpected("NO_ANCHOR_SUBNET: the issuer has no anchor subnet — pass --target <subnet>"))},
      {std::nullopt, "lab", R("lab")},
      {std::nullopt, "home",
       R(std::unexpected(
           "ANCHOR_NOT_MEMBER:home — the issuer's anchor subnet is not held on this node; pass --target <subnet>"))},
  };
  for (const auto& [target, anchor, want] : cases) EXPECT_EQ(resolve_anchor_subnet(s, target, anchor), want);
}

TEST(SubnetPrune, MatchingIdentities) {
  // One key sits in two subnets, which shows that the result lists identities and not roster rows.
  std::vector<store::RosterEntry> members{
      {.pubkey_hex = "abcd01", .subnet = "lab", .label = "Desk"},
      {.pubkey_hex = "abcd01", .subnet = "home", .label = "Desk"},
      {.pubkey_hex = "abff02", .subnet = "lab", .label = "laptop"},
      {.pubkey_hex = "c0ffee", .subnet = "lab"},
  };
  // A query matches a key by prefix but a label only as a whole, both ignoring case. So "ab" finds
  // abcd01 and abff02, while "lap" finds nothing despite the label "laptop". The empty query is a
  // prefix of every key and returns all three, which a caller must treat as ambiguous.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"abcd01", {"abcd01"}}, {"ABCD", {"abcd01"}}, {"ab", {"abcd01", "abff02"}},         {"desk", {"abcd01"}},
      {"LAPTOP", {"abff02"}}, {"lap", {}},          {"", {"abcd01", "abff02", "c0ffee"}}, {"zz", {}},
  };
  for (const auto& [q, want] : cases) EXPECT_EQ(matching_identities(members, q), want) << q;
}

// Gives the verbs a home with subnets lab and home, whose rosters and registries share node d.
// Nodes are named here by the digit that fills their key. gtest builds a new fixture object per
// test, so one test's changes don't reach the next.
class SubnetTrustVerbs : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running, so an unelevated run reports a skip
    // and not a failure.
    if (!is_elevated()) GTEST_SKIP() << "the trust verbs need an elevated run";
    ::setenv("NO_COLOR", "1", 1);
    ASSERT_TRUE(store::subnet::save_store({{{.name = "lab", .seed_hex = std::string(40, 'a'), .created = "1"},
                                            {.name = "home", .seed_hex = std::string(40, 'b'), .created = "1"}}}));
    store::RosterStore r;
    // Node d is a live member of both subnets. Node e belongs to lab only and f to home only, and
    // both are already tombstoned while their member rows remain.
    r.members.push_back({.pubkey_hex = std::string(64, 'd'), .subnet = "lab", .label = "desk"});
    r.members.push_back({.pubkey_hex = std::string(64, 'd'), .subnet = "home", .label = "desk"});
    r.members.push_back({.pubkey_hex = std::string(64, 'e'), .subnet = "lab"});
    r.members.push_back({.pubkey_hex = std::string(64, 'f'), .subnet = "home"});
    r.tombstone("lab", std::string(64, 'e'), "5");
    r.tombstone("home", std::string(64, 'f'), "6");
    ASSERT_TRUE(store::roster::save(r));
    // Each registry gets an endpoint that lives on d alone and one shared by d and c, plus a label
    // for d. Removing d must therefore empty the first endpoint, thin out the second and drop the
    // label.
    for (const char* name : {"lab", "home"}) {
      wire::RosterSnapshot snap;
      wire::Instance i;
      i.node = std::string(64, 'd');
      snap.by_id["ep-" + std::string(name)] = {i};
      wire::Instance other;
      other.node = std::string(64, 'c');
      snap.by_id["shared"] = {i, other};
      snap.node_labels[std::string(64, 'd')] = wire::NodeLabel{"desk", 1};
      home_.write("identity/registry/" + std::string(name) + ".json", wire::write_roster_snapshot(snap));
    }
  }
  // Runs one verb and returns its exit code with what it wrote to stderr, where the verdict lines
  // go. The capture has to be open before the call and read after it.
  std::pair<int, std::string> run(const std::function<int()>& f) {
    ::testing::internal::CaptureStderr();
    int code = f();
    return {code, ::testing::internal::GetCapturedStderr()};
  }
  fs::path registry(const std::string& name) const { return home_.path() / "identity" / "registry" / (name + ".json"); }

  testing::TempHome home_;
};

// Saving a freshly minted subnet: its mode captured, endpoints without a home given
// it when it is the only subnet, an unreadable access store only warned about, and
// what the store holds by then kept; a name taken meanwhile is refused, nothing saved.
TEST(SubnetMinted, PersistCapturesTheModeAndBackfillsTheFirstSubnet) {
  testing::TempHome home;
  home.perch("alpha");
  // The second argument is a raw piece of JSON, hence the leading comma. It gives beta a home of
  // its own, which the backfill must not overwrite.
  home.perch("beta", ",\"home_subnet\":\"elsewhere\"");
  // This copy is the expected content of the store. The test updates it beside the real one and
  // compares the two after every step, so an extra, lost or reordered record shows up.
  store::SubnetStore s;
  s.subnets.push_back({.name = "lab", .seed_hex = std::string(40, 'a'), .mode = store::Mode::Closed, .created = "1"});
  ::testing::internal::CaptureStderr();
  auto names = persist_minted_subnet(s.subnets.back());
  EXPECT_EQ(testing::without_mint_line(::testing::internal::GetCapturedStderr()), "");
  ASSERT_TRUE(names);
  // The returned names are the endpoints that were changed: alpha had no home, beta had one.
  EXPECT_EQ(*names, std::vector<std::string>{"alpha"});
  EXPECT_EQ(store::subnet::load_store(), s);
  auto access = store::access::load_store();
  ASSERT_TRUE(access);
  EXPECT_EQ(store::access::captured_subnet_mode(*access, "lab"), store::Mode::Closed);
  EXPECT_EQ(store::info_json::read(home.path() / "vunery" / "alpha")->home_subnet, "lab");

  // A second subnet backfills nothing; an unreadable access store is left as it is.
  home.perch("gamma");
  s.subnets.push_back({.name = "home", .seed_hex = std::string(40, 'b'), .mode = store::Mode::Open, .created = "2"});
  const auto access_path = store::access::store_path();
  // The helper takes a path below the temporary home, so the absolute store path is first made
  // relative to it.
  home.write(std::filesystem::relative(access_path, home.path()), "{broken");
  ::testing::internal::CaptureStderr();
  // Written by another command while this one waited: kept beside the new one.
  store::SubnetRecord joined{.name = "joined", .seed_hex = std::string(40, 'c'), .created = "3"};
  // Goes straight to the store and not into `s`, as a change by another command would. A save
  // based on an older copy of the store would lose this record.
  ASSERT_TRUE(store::subnet::modify([&](store::SubnetStore& held) -> store::subnet::Result<bool> {
    held.subnets.push_back(joined);
    return true;
  }));
  names = persist_minted_subnet(s.subnets.back());
  auto err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(names);
  // gamma has no home either, but more than one subnet is held by now, so choosing one for it
  // would be a guess.
  EXPECT_TRUE(names->empty());
  // rfind with position 0 tests for a prefix. The path in the middle of the warning depends on the
  // temporary home, so the text is checked in two parts around it. The result itself is a success:
  // the subnet exists even though its mode could not be captured.
  EXPECT_EQ(err.rfind("CAPTURE_FAIL: subnet 'home' was created, but its declared mode 'open' is NOT enforced on this "
                      "node: access store unreadable at ",
                      0),
            0u)
      << err;
  EXPECT_NE(err.find(" — this node falls back to OPEN for 'home' until `qel api access-refresh home` is run from its "
                     "engine room\n"),
            std::string::npos)
      << err;
  // "joined" reached the store before "home" did, so the expected order is lab, joined, home.
  s.subnets.insert(s.subnets.begin() + 1, joined);
  EXPECT_EQ(store::subnet::load_store(), s);
  // The unreadable file must stay byte for byte, since replacing it with a fresh store would
  // discard whatever modes it held.
  EXPECT_EQ(qel::test::slurp(access_path), "{broken");

  // Same name as a held subnet but another seed: a save that replaced by name would destroy the
  // seed lab is using.
  store::SubnetRecord again{.name = "lab", .seed_hex = std::string(40, 'e'), .created = "4"};
  ::testing::internal::CaptureStderr();
  auto refused = persist_minted_subnet(again);
  err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().exit_code, 2);
  EXPECT_EQ(err.rfind("SUBNET_EXISTS:lab — another command made this node a member of it while this one waited; "
                      "nothing was created",
                      0),
            0u)
      << err;
  EXPECT_EQ(store::subnet::load_store(), s);

  // The last room taken meanwhile: the bound is kept, nothing saved.
  while (s.subnets.size() < net::pairhost::kMaxSubnets)
    s.subnets.push_back({.name = "n" + std::to_string(s.subnets.size()), .seed_hex = std::string(40, 'f'), .created = "5"});
  // Three records are held, so the loop adds n3 up to n63 and the store is exactly full at 64.
  ASSERT_TRUE(store::subnet::save_store(s));
  ::testing::internal::CaptureStderr();
  refused = persist_minted_subnet({.name = "one-more", .seed_hex = std::string(40, '9'), .created = "6"});
  err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(refused);
  // The full store gives exit code 1, whereas the taken name above gives 2.
  EXPECT_EQ(refused.error().exit_code, 1);
  EXPECT_EQ(err.rfind("SUBNET_LIMIT:one-more: this node holds 64 subnets", 0), 0u) << err;
  EXPECT_NE(err.find("nothing was created"), std::string::npos) << err;
  EXPECT_EQ(store::subnet::load_store(), s);
}

TEST_F(SubnetTrustVerbs, LeaveDropsOneSubnetAndNothingElse) {
  // Both subnets start out detached, so the check below can tell removing lab's mark from clearing
  // the whole list.
  auto marks = store::subnet_detachments::from_names({"lab", "home"});
  ASSERT_TRUE(store::subnet_detachments::save(marks));
  auto [code, err] = run([] { return cmd_subnet_leave("lab"); });
  EXPECT_EQ(code, 0);
  // The count of 2 is d and e: the row of the tombstoned e is dropped and counted too.
  EXPECT_EQ(err,
            "LEFT:lab (seed removed, 2 roster member(s) dropped). The remaining members still hold the old seed — "
            "rotate it there if this machine must not rejoin.\n");
  auto subnets = store::subnet::load_store();
  ASSERT_EQ(subnets.subnets.size(), 1u);
  EXPECT_EQ(subnets.subnets[0].name, "home");
  auto r = store::roster::load();
  // The rows left are d and f in home. Node d loses only its lab row, so rows must be matched by
  // subnet and not by key.
  EXPECT_EQ(r.members.size(), 2u);
  for (const auto& m : r.members) EXPECT_EQ(m.subnet, "home");
  // The tombstone of e goes with lab, while home keeps its own for f.
  ASSERT_EQ(r.tombstones.size(), 1u);
  EXPECT_EQ(r.tombstones[0].subnet, "home");
  EXPECT_EQ(store::subnet_detachments::load().detached, std::vector<std::string>{"home"});
  EXPECT_FALSE(fs::exists(registry("lab")));
  EXPECT_TRUE(fs::exists(registry("home")));

  // Names are exact, and a missing snapshot file is no failure.
  EXPECT_EQ(run([] { return cmd_subnet_leave("Home"); }), (std::pair<int, std::string>{2, "NO_SUCH_SUBNET:Home\n"}));
  fs::remove(registry("home"));
  // Leaving the last subnet is allowed and ends in an empty store.
  EXPECT_EQ(run([] { return cmd_subnet_leave("home"); }).first, 0);
  EXPECT_TRUE(store::subnet::load_store().subnets.empty());
}

TEST_F(SubnetTrustVerbs, PruneTombstonesEverySubnetOfTheNodeAndItsRegistryRows) {
  const std::string d(64, 'd');
  // The label is stored as "desk", and the query finds it ignoring case.
  auto [code, err] = run([] { return cmd_subnet_prune("DESK"); });
  EXPECT_EQ(code, 0);
  // One prune covers both subnets that list d, hence 2 tombstones. The 6 registry rows are three
  // per subnet: d's instance of its own endpoint, its instance of the shared one, and its label.
  EXPECT_EQ(err,
            "PRUNED:desk (dddddddd…) (2 roster tombstone(s) [lab, home], 6 registry row(s)). Note: the tombstone is this "
            "machine's alone — this machine stops listing the node and no longer lets it connect, but no other "
            "member is told: they keep listing it, it keeps the seed, and nothing rotates. To list it here again, "
            "leave and re-join the subnet on this machine (`qel subnet leave <subnet>`, then `qel subnet join "
            "<subnet>` with the code a member shows); to remove it from every member and rotate the seed, use `qel "
            "subnet revoke`.\n");
  auto r = store::roster::load();
  EXPECT_EQ(r.members.size(), 4u) << "member rows stay";
  EXPECT_TRUE(r.is_tombstoned("lab", d));
  EXPECT_TRUE(r.is_tombstoned("home", d));
  // Kept here: no member is handed them, while the removals held before stay on offer.
  for (const auto& t : r.tombstones) EXPECT_EQ(t.local, t.pubkey_hex == d) << t.subnet << " " << t.pubkey_hex;
  // for_subnet gives what other members are handed: e's tombstone for lab and f's for home. The
  // local one for d has to be missing, or this machine's private choice would spread.
  for (const char* name : {"lab", "home"}) {
    const auto offered = r.for_subnet(name).tombstones;
    ASSERT_EQ(offered.size(), 1u) << name;
    EXPECT_NE(offered[0].pubkey_hex, d) << name;
  }
  auto snap = read_roster_snapshots(home_.path() / "identity" / "registry");
  for (const char* name : {"lab", "home"}) {
    const auto& s = snap.at(name);
    // The endpoint that lived on d alone is gone altogether rather than left with an empty list;
    // the shared one keeps c.
    ASSERT_EQ(s.by_id.size(), 1u) << name;
    ASSERT_EQ(s.by_id.at("shared").size(), 1u);
    EXPECT_EQ(s.by_id.at("shared")[0].node, std::string(64, 'c'));
    EXPECT_TRUE(s.node_labels.empty());
  }
  // Again: no tombstone is added twice, and no registry row is left to remove.
  auto again = run([] { return cmd_subnet_prune(std::string(64, 'd')); });
  // The member rows stayed, so the full key still matches and the repeat succeeds. The message
  // still counts d's 2 tombstones, although the total remains 4: e, f and two for d.
  EXPECT_EQ(again.first, 0);
  EXPECT_NE(again.second.find("(2 roster tombstone(s) [lab, home], 0 registry row(s))"), std::string::npos);
  EXPECT_EQ(store::roster::load().tombstones.size(), 4u);
}

TEST_F(SubnetTrustVerbs, PruneRefusals) {
  auto before = store::roster::load();
  EXPECT_EQ(run([] { return cmd_subnet_prune("zz"); }),
            (std::pair<int, std::string>{1, "NO_MATCH:zz — no member identity matches (hex, prefix, or label)\n"}));
  // The empty query matches all three identities, and d appears once despite its two rows. The
  // query is echoed after "AMBIGUOUS:", so here nothing stands between the colon and the space.
  auto amb = run([] { return cmd_subnet_prune(""); });
  EXPECT_EQ(amb.first, 1);
  EXPECT_EQ(amb.second,
            "AMBIGUOUS: — several identities match: dddddddd…, eeeeeeee…, ffffffff… (use a longer prefix)\n");
  EXPECT_EQ(store::roster::load(), before);

  // Refusing the own identity needs this node's real key, which is minted here if the home has
  // none yet.
  auto own = store::identity::load_or_mint_node_key();
  ASSERT_TRUE(own);
  const std::string me = proto::identity::to_hex(own->public_key());
  // The own key must be in the saved roster, or the query would end at NO_MATCH before the
  // ownership check matters.
  before.members.push_back({.pubkey_hex = me, .subnet = "lab"});
  ASSERT_TRUE(store::roster::save(before));
  // A prefix of 20 digits is enough to be refused, so ownership is judged on the identity found
  // and not on the typed text.
  auto mine = run([&] { return cmd_subnet_prune(me.substr(0, 20)); });
  EXPECT_EQ(mine.first, 1);
  EXPECT_EQ(mine.second, "OWN_IDENTITY:" + me.substr(0, 20) +
                             " — prune removes OTHER nodes' rows; use `qel subnet leave` to exit a subnet\n");
  EXPECT_EQ(store::roster::load(), before);
}

TEST_F(SubnetTrustVerbs, DetachAttachAndTheStartupDefault) {
  // The first flag chooses detach over attach; the second also saves the choice as the startup
  // default in daemon.json.
  EXPECT_EQ(run([] { return cmd_subnet_attach_detach("nope", true, false); }),
            (std::pair<int, std::string>{2, "NO_SUCH_SUBNET:nope\n"}));
  EXPECT_EQ(run([] { return cmd_subnet_attach_detach("home", true, false); }),
            (std::pair<int, std::string>{0, "DETACHED:home (takes effect within one pump cadence)\n"}));
  // Repeating a detach succeeds with exit code 0 and adds no second mark, so scripts can run it
  // again.
  EXPECT_EQ(run([] { return cmd_subnet_attach_detach("home", true, false); }),
            (std::pair<int, std::string>{0, "NO_EDGE:home (already detached)\n"}));
  EXPECT_EQ(store::subnet_detachments::load().detached, std::vector<std::string>{"home"});

  home_.write("daemon.json", R"({"detached_subnets": ["lab", "home", "lab"]})");
  // The live marks and the startup default are separate: lab is attached now, yet listed as
  // detached for startup. "Already attached" must therefore not end the command before the default
  // is saved.
  EXPECT_EQ(run([] { return cmd_subnet_attach_detach("lab", false, true); }),
            (std::pair<int, std::string>{0, "NO_EDGE:lab (already attached)\nSAVED:lab startup default = attached\n"}));
  // lab was listed twice, and both entries have to go, or it would still start detached.
  EXPECT_EQ(client::daemon_config::load().detached_subnets, std::vector<std::string>{"home"});
  // Here both places change, the live mark for home and its startup entry, leaving both lists
  // empty.
  EXPECT_EQ(run([] { return cmd_subnet_attach_detach("home", false, true); }).first, 0);
  EXPECT_TRUE(store::subnet_detachments::load().detached.empty());
  EXPECT_TRUE(client::daemon_config::load().detached_subnets.empty());

  // A daemon.json that does not parse is not replaced by the defaults.
  home_.write("daemon.json", "{not json");
  auto [code, err] = run([] { return cmd_subnet_attach_detach("lab", true, true); });
  EXPECT_EQ(code, 1);
  // The line is searched for anywhere in the output, and the reason after it is left open.
  EXPECT_NE(err.find("CONFIG_SAVE_FAIL:lab: "), std::string::npos) << err;
  EXPECT_EQ(qel::test::slurp(home_.path() / "daemon.json"), "{not json");
}

}  // namespace
}  // namespace qel::cli
