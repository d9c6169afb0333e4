/*
 * Checks how a node's status is rendered as text and as JSON. Each test fills a NodeStatusInputs
 * from stopped() or running(), changes the few fields it is about, and passes it to
 * node_status_text and node_status_json, so no daemon is needed. The current time is an input too,
 * which makes the ages exact. The text tests mostly pin the order of the lines as well as their
 * wording, while the JSON tests look at single keys. The helpers for peer reachability, the
 * project index and the recorded pid are also called directly.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/commands/node/cmd_node_status.hpp"
#include "cli/core/text_pieces.hpp"
#include "store/perch/perch.hpp"
#include "support/temp_home.hpp"

namespace qel::cli {
namespace {

// The base for all inputs: own_version is the installed version that the running images are
// compared with, and the fixed now_ms is what ages are counted from.
NodeStatusInputs stopped() {
  NodeStatusInputs in;
  in.own_version = "0.69.0";
  in.now_ms = 1'000'000;
  return in;
}

// A healthy daemon whose broker runs the given version; passing another one than 0.69.0 creates a
// mismatch in the broker alone.
NodeStatusInputs running(std::string version = "0.69.0") {
  auto in = stopped();
  in.connected = true;
  wire::msg::BrokerImageReply img;
  img.version = std::move(version);
  img.supervisor_pid = 100;
  // This field is an optional within an optional: outer empty means no answer, inner empty means
  // an answer that was an error. Here both levels are filled. The coordinator image is nested the
  // same way.
  in.broker_image = img;
  wire::msg::NetStatusReply net;
  net.enabled = true;
  in.net_status = net;
  in.net_status_failed = false;
  in.stall_evicts = wire::msg::StallEvictsReply{};
  in.coordinator_image = std::optional<std::string>("0.69.0");
  // Ages are cut to whole seconds, so 1999 ms must read as 1s and not 2s.
  in.heartbeat_ms = in.now_ms - 1999;
  return in;
}

// Without a connection the recorded pid is repeated but marked as not verified, and it does not
// make the daemon count as running.
TEST(NodeStatus, StoppedDaemonWithALeftoverPidFile) {
  auto in = stopped();
  in.recorded_pid = 4242;
  EXPECT_EQ(node_status_text(in),
            "daemon: not running\n"
            "daemon.pid records 4242, not verified\n"
            "managed-by: manual (no registered service)\n"
            "subnets: (none — this node is standalone)\n"
            "local endpoints: (none)\n");
  auto j = nlohmann::ordered_json::parse(node_status_json(in));
  EXPECT_EQ(j["running"], false);
  EXPECT_TRUE(j["net_up"].is_null());
  EXPECT_TRUE(j["pump_heartbeat_ms"].is_null());
  // With no daemon there is no broker image to compare, so the key is left out instead of being
  // false.
  EXPECT_FALSE(j.contains("broker_stale"));
}

TEST(NodeStatus, RunningDaemonLines) {
  auto in = running();
  // Differs from the supervisor pid 100 that the broker reports. The reported pid is taken as the
  // real one and the file is called stale.
  in.recorded_pid = 200;
  in.subnets = {{"lab", 1, 0}};
  in.local = {PerchRow{"alpha", "live_agent", {}, false, true, false}};
  EXPECT_EQ(node_status_text(in),
            "daemon: running (pid 100)\n"
            "recorded pid 200 is stale (daemon.pid)\n"
            "peer pump: live (last tick 1s ago)\n"
            "coordinator image: 0.69.0 (matches installed)\n"
            "broker image: 0.69.0 (matches installed)\n"
            "brain subscribers: healthy (none stall-evicted)\n"
            "managed-by: manual (no registered service)\n"
            "subnets:\n"
            "  lab  nodes=1 endpoints=0\n"
            "local endpoints:\n"
            "  alpha                        live_agent     ready=false alive=true\n");
  // Once the file agrees with the reported pid, the line about it goes away.
  in.recorded_pid = 100;
  EXPECT_EQ(node_status_text(in).find("stale"), std::string::npos);
  auto j = nlohmann::ordered_json::parse(node_status_json(in));
  // The pid is a string in the JSON, not a number.
  EXPECT_EQ(j["pid"], "100");
  EXPECT_EQ(j["broker_stale"], false);
  EXPECT_EQ(j["local_endpoints"][0]["address"], nullptr);
}

TEST(NodeStatus, AnUnusableConfigIsShownRunningOrNot) {
  const std::string fault = "/h/daemon.json does not parse: expected value at line 1 column 1";
  const std::string line = "config: " + fault +
                           " — the daemon runs on the defaults; fix or remove it, then restart the daemon\n";
  // Both states run through the same steps, since a broken config matters before a start as much
  // as during a run.
  for (auto in : {stopped(), running()}) {
    SCOPED_TRACE(in.connected);
    // First the baseline without a fault: neither the line nor the key may show up until
    // config_fault is set below.
    EXPECT_EQ(node_status_text(in).find("config:"), std::string::npos);
    EXPECT_FALSE(nlohmann::ordered_json::parse(node_status_json(in)).contains("config_fault"));
    in.config_fault = fault;
    const std::string text = node_status_text(in);
    // Cuts off the daemon line with its newline, so that the next check requires the config line
    // to come directly second, whatever the first one says.
    const std::string first = text.substr(0, text.find('\n') + 1);
    EXPECT_EQ(text.substr(first.size(), line.size()), line) << text;
    EXPECT_EQ(nlohmann::ordered_json::parse(node_status_json(in))["config_fault"], fault);
  }
}

// The fault goes right below the daemon line under "state home:", and the JSON carries the same
// sentence without that prefix.
TEST(NodeStatus, AHomeThatIsNotADirectoryIsShown) {
  auto in = stopped();
  in.home_fault = "QEL_HOME /h is not a directory; point QEL_HOME at a directory (it is created when missing)";
  EXPECT_EQ(node_status_text(in),
            "daemon: not running\n"
            "state home: QEL_HOME /h is not a directory; point QEL_HOME at a directory (it is created when missing)\n"
            "managed-by: manual (no registered service)\n"
            "subnets: (none — this node is standalone)\n"
            "local endpoints: (none)\n");
  EXPECT_EQ(nlohmann::ordered_json::parse(node_status_json(in))["home_fault"], *in.home_fault);
}

TEST(NodeStatus, PumpAgeThreshold) {
  auto in = running();
  // Exactly 90 seconds is the last age that counts as live. One millisecond more is STALLED,
  // though both print as 90s, so the comparison is made in milliseconds and not on the rounded
  // age.
  in.heartbeat_ms = in.now_ms - 90'000;
  EXPECT_NE(node_status_text(in).find("peer pump: live (last tick 90s ago)\n"), std::string::npos);
  in.heartbeat_ms = in.now_ms - 90'001;
  EXPECT_NE(node_status_text(in).find("peer pump: STALLED (last tick 90s ago — advertising/connecting is not running; "
                                      "restart the daemon)\n"),
            std::string::npos);
  // A heartbeat ahead of the clock gives an age of 0s; a plain unsigned subtraction would wrap to
  // a huge age and report a stall.
  in.heartbeat_ms = in.now_ms + 5000;
  EXPECT_NE(node_status_text(in).find("peer pump: live (last tick 0s ago)\n"), std::string::npos);
  // With the network down the pump is waiting, whatever its heartbeat says, so no age is printed.
  in.net_status->enabled = false;
  EXPECT_NE(node_status_text(in).find("connection: no connection — net endpoint not bound (retrying in background)\n"
                                      "peer pump: waiting on network\n"),
            std::string::npos);
}

// A peer the pump is slow to, found stalled, or whose pages are dropped again and again
// is named under a live pump, and the others are said to go on: a restart helps none of
// them. A failure of another kind is the reachability line's, not named here.
TEST(NodeStatus, APeerThePumpIsSlowToOrFoundStalledIsNamedAndTheOthersGoOn) {
  auto in = running();
  // Four ids that differ in their letter, so that the 12-character short id of each can be told
  // apart in the text.
  const std::string slow(64, 'c'), stalled(64, 'd'), unreached(64, 'e'), dropped(64, 'f');
  wire::PumpHealth h;
  h.peers_total = 4;
  h.targets = {slow, stalled, unreached, dropped};
  h.connected = {slow, dropped};
  h.live_peers = 2;
  // The slow entry holds a start time, not a duration: 125'000 ms before now prints as 125s.
  h.slow = {{slow, in.now_ms - 125'000}};
  // The second string decides who reports the peer: "stalled" and "dropped" get their own pump
  // lines, while "quic-connect" does not.
  h.failing = {{stalled, "stalled"}, {unreached, "quic-connect"}, {dropped, "dropped"}};
  in.pump_health = h;
  // Named as the listings name it where that is known, else by its short id.
  in.peer_names = {{slow, "nodeC"}};
  const auto text = node_status_text(in);
  EXPECT_NE(text.find("peer pump: live (last tick 1s ago)\n"
                      "peer pump: slow to nodeC — what it is sent has been on its way for 125s; it takes it "
                      "slowly, and the other peers go on\n"
                      "peer pump: dddddddddddd stalled — it took nothing of what it was sent for the write bound, so "
                      "what it was being sent was cut and goes again after its back-off; its connection stands, and "
                      "the other peers go on\n"
                      "peer pump: what it sends ffffffffffff is dropped again and again — the last 3 pages failed "
                      "one after another (a reply that did not come within its budget, or a page that could not go); "
                      "each goes again after its back-off; its connection stands, and the other peers go on\n"),
            std::string::npos)
      << text;
  // Peers are failing, so the reachability line must not claim health beside the pump lines.
  EXPECT_EQ(text.find("peer reachability: healthy"), std::string::npos) << text;
  // Twelve letters are the short id of the unreached peer, which may not be named at all.
  EXPECT_EQ(text.find("eeeeeeeeeeee"), std::string::npos) << text;
  EXPECT_EQ(text.find("restart the daemon"), std::string::npos) << text;
  // The JSON keeps the full id and the raw start time, where the text has the name and an age.
  EXPECT_EQ(nlohmann::ordered_json::parse(node_status_json(in))["peer_health"]["slow"][slow], in.now_ms - 125'000);
  // The pump loop itself stalled: that is what a restart is for, slow peers or not.
  in.heartbeat_ms = in.now_ms - 90'001;
  EXPECT_NE(node_status_text(in).find("restart the daemon"), std::string::npos);
}

TEST(NodeStatus, OldDaemonAndUnansweredBroker) {
  auto in = stopped();
  in.connected = true;
  // Outer set and inner empty: the broker did answer, which is enough for the daemon to count as
  // running.
  in.broker_image = std::optional<wire::msg::BrokerImageReply>{};  // answered with an error
  in.coordinator_image = std::optional<std::string>{};
  auto text = node_status_text(in);
  // The line ends without a pid, as there is no image to take one from.
  EXPECT_EQ(text.rfind("daemon: running\n", 0), 0u);
  EXPECT_NE(text.find("broker image: not reported"), std::string::npos);
  EXPECT_NE(text.find("coordinator image: not reported"), std::string::npos);
  // Stall evictions were not filled in, and their line is dropped instead of claiming healthy
  // subscribers.
  EXPECT_EQ(text.find("brain subscribers"), std::string::npos);
  auto j = nlohmann::ordered_json::parse(node_status_json(in));
  EXPECT_EQ(j["net_up"], true);
  // A broker that cannot tell its version counts as stale, but no image key is written for it.
  EXPECT_EQ(j["broker_stale"], true);
  EXPECT_FALSE(j.contains("broker_image"));

  // Connected, but with the outer optional empty: a connection on which the broker never answered
  // is still shown as not running.
  auto silent = stopped();
  silent.connected = true;
  EXPECT_EQ(node_status_text(silent).rfind("daemon: not running\n", 0), 0u);
}

TEST(NodeStatus, VersionMismatchAndAddress) {
  // Both older versions mismatch the installed one, but only 0.67.9 brings the note on docs URLs;
  // 0.68.1 gets the mismatch line without it.
  auto old = running("0.67.9");
  EXPECT_NE(node_status_text(old).find("Node-prefixed docs URLs"), std::string::npos);
  auto newer = running("0.68.1");
  auto text = node_status_text(newer);
  EXPECT_NE(text.find("broker image: 0.68.1 (running) — installed is 0.69.0; the network layer keeps running 0.68.1 "
                      "for the life of this daemon.\n"),
            std::string::npos);
  EXPECT_EQ(text.find("Node-prefixed"), std::string::npos);

  // One relay and two Ip entries give "2 direct path(s)". The entries are counted and not checked,
  // as "b" is no address.
  auto in = running();
  in.net_status->addr = proto::json::JsonValue(
      nlohmann::ordered_json::parse(R"({"id":"x","addrs":[{"Ip":"1.2.3.4:1"},{"Relay":"https://r/"},{"Ip":"b"}]})"));
  EXPECT_NE(node_status_text(in).find("this node's address: home relay https://r/; 2 direct path(s) advertised\n"),
            std::string::npos);
  auto j = nlohmann::ordered_json::parse(node_status_json(in));
  EXPECT_EQ(j["home_relay"], "https://r/");
}

TEST(NodeStatus, PeerReachabilityLine) {
  const std::uint64_t now = 100000;
  wire::PumpHealth h;
  // No line without health data, and none when there are no targets, since a node with nothing to
  // reach is neither healthy nor degraded.
  EXPECT_FALSE(peer_reachability_line(std::nullopt, now));
  EXPECT_FALSE(peer_reachability_line(h, now));  // nothing to reach
  // Targets exist, but none is connected and none has failed yet, so the state is connecting and
  // not degraded.
  h.targets = {"p1", "p2", "p3"};
  EXPECT_EQ(peer_reachability_line(h, now), "peer reachability: connecting (0/3 peers up yet)");
  h.live_peers = 3;
  // Set lower than the live count on purpose of the case: the line must still read 3/3 and not
  // 3/2.
  h.peers_total = 2;
  // 4500 ms is cut to 4s.
  h.last_dial_ok_ms = now - 4500;
  EXPECT_EQ(peer_reachability_line(h, now),
            "peer reachability: healthy (3/3 peers connected; last successful dial 4s ago)");
  h.live_peers = 2;
  h.failing = {{"p3", "dial"}};
  // The partial state counts from the first of these failures that still lasts: 61000 ms gives
  // 61s.
  h.any_fail_since_ms = now - 61000;
  EXPECT_EQ(peer_reachability_line(h, now),
            "peer reachability: DEGRADED (partial) — 1 of 3 peers unreachable for 61s (stage: dial); 2/3 connected; "
            "last successful dial: 4s ago; last admitted registry update: never");
  h.live_peers = 0;
  // All three targets fail, so the line drops "partial" and counts from all_fail_since_ms. Stages
  // are listed once each: dial, dial, handshake becomes "dial, handshake".
  h.failing = {{"p1", "dial"}, {"p2", "dial"}, {"p3", "handshake"}};
  // A start time after now must read as 0s and not wrap around.
  h.all_fail_since_ms = now + 5;  // the clock moved back
  EXPECT_EQ(peer_reachability_line(h, now),
            "peer reachability: DEGRADED — all 3/3 peers failing for 0s (stage: dial, handshake); last successful "
            "dial: 4s ago; last admitted registry update: never");
}

// Blanks around the number and a leading plus are accepted. Refused are empty text, a lone plus, a
// minus sign, and 99999999999, which is beyond 32 bits.
TEST(NodeStatus, RecordedPidText) {
  EXPECT_EQ(parse_recorded_pid(" +42\n"), 42u);
  EXPECT_EQ(parse_recorded_pid("4242"), 4242u);
  for (const char* bad : {"", "x", "-1", "99999999999", "+"}) EXPECT_FALSE(parse_recorded_pid(bad)) << bad;
}

TEST(NodeStatus, ProjectIndexLineAndKey) {
  client::IndexWriterStats s;
  s.generated_ms = 1700000000000;
  s.endpoints = 3;
  s.projects = 2;
  s.last_duration_ms = 14;
  // In order: branch enumerations, tree scans and derivations, as the expected text below shows.
  s.last_cycle = {5, 1, 2};
  s.stale_reads = 1;
  s.repairs = 0;
  // The timestamp goes through time_text here too, so the expectation does not fix how a time is
  // written.
  EXPECT_EQ(project_index_line(s),
            "project index: fresh — generated at " + time_text(1700000000000) + ", 3 endpoint(s) / 2 project(s), last cycle "
            "14ms (5 branch enum, 1 tree scan(s), 2 derivation(s)), 1 stale read(s), 0 repair(s)");
  auto pending = s;
  pending.pending_refresh = true;
  // Zero stands for an index that was never generated and prints as such, not as a date.
  pending.generated_ms = 0;
  EXPECT_TRUE(project_index_line(pending).starts_with("project index: refresh pending — never generated, "));
  // Copied from pending, so pending_refresh is still set: an error outranks it in the line.
  auto failed = pending;
  failed.last_error = "tree unreadable";
  EXPECT_TRUE(project_index_line(failed).starts_with(
      "project index: last cycle FAILED (tree unreadable) — serving last-known-good — never generated, "));

  auto in = running();
  in.project_index = s;
  const auto text = node_status_text(in);
  // The newlines on both sides pin the place of the line, directly above managed-by.
  EXPECT_NE(text.find("\n" + project_index_line(s) + "\nmanaged-by: "), std::string::npos) << text;
  auto j = nlohmann::ordered_json::parse(node_status_json(in));
  ASSERT_TRUE(j.contains("project_index"));
  EXPECT_EQ(j["project_index"]["endpoints"], 3);
  EXPECT_EQ(j["project_index"]["last_cycle"]["branch_enumerations"], 5);
  // With no error the key is absent, so a reader can test for its presence.
  EXPECT_FALSE(j["project_index"].contains("last_error"));
  // Only while the daemon runs; without a file, no line and no key.
  auto down = stopped();
  // The stats are there but the daemon is not, and figures of a writer that no longer runs are not
  // shown.
  down.project_index = s;
  EXPECT_EQ(node_status_text(down).find("project index:"), std::string::npos);
  EXPECT_FALSE(nlohmann::ordered_json::parse(node_status_json(running())).contains("project_index"));
}

// A registered at-logon task is named after "manual", because it only starts the daemon; the JSON
// does not report it as a manager.
TEST(NodeStatus, ManagedByNamesTheAtLogonTask) {
  auto in = stopped();
  in.managed_by = "at-logon task 'qel-core daemon' registered (auto-starts at logon)";
  EXPECT_EQ(node_status_text(in),
            "daemon: not running\n"
            "managed-by: manual — at-logon task 'qel-core daemon' registered (auto-starts at logon)\n"
            "subnets: (none — this node is standalone)\n"
            "local endpoints: (none)\n");
  auto j = nlohmann::ordered_json::parse(node_status_json(in));
  EXPECT_TRUE(j["managed_by"].is_null());
}

// A damaged store is named where its content would be shown, with the key for it.
TEST(NodeStatus, DamagedSubnetAndRosterStoresAreNamed) {
  const std::string subnet = "subnet store unreadable at /h/identity/subnet.json: EOF at line 1 column 9";
  const std::string roster = "roster unreadable at /h/identity/roster.json: EOF at line 1 column 13";
  const std::string subnet_line =
      "subnets: UNKNOWN — SUBNET_DEGRADED: " + subnet + " — repair or restore the file; nothing writes over it meanwhile\n";
  const std::string roster_line = "roster: UNKNOWN — ROSTER_DEGRADED: " + roster +
                                  " — served as empty; repair or restore the file; nothing writes over it meanwhile\n";
  const std::string rows = "subnets:\n  lab  nodes=1 endpoints=0\n";
  struct Case {
    const char* what;
    bool subnet, roster;
    // All that follows the managed-by line, which lets one check cover the order of the subnet,
    // roster and endpoint parts in both daemon states.
    std::string text_tail;
  } cases[] = {
      {"subnets", true, false, subnet_line + "local endpoints: (none)\n"},
      {"roster", false, true, rows + roster_line + "local endpoints: (none)\n"},
      {"both", true, true, subnet_line + roster_line + "local endpoints: (none)\n"},
  };
  for (const auto& c : cases) {
    for (auto in : {stopped(), running()}) {
      SCOPED_TRACE(std::string(c.what) + (in.connected ? ", running" : ", stopped"));
      // Rows are given only while the subnet store is sound. Its damage line takes the place of
      // the rows, whereas roster damage is added below them.
      if (!c.subnet) in.subnets = {{"lab", 1, 0}};
      if (c.subnet) in.subnet_damage = subnet;
      if (c.roster) in.roster_damage = roster;
      const auto text = node_status_text(in);
      EXPECT_TRUE(text.ends_with("managed-by: manual (no registered service)\n" + c.text_tail)) << text;
      auto j = nlohmann::ordered_json::parse(node_status_json(in));
      // Each key follows its own store: damage to one must not set the key of the other.
      EXPECT_EQ(j.contains("subnet_store_error"), c.subnet);
      EXPECT_EQ(j.contains("roster_store_error"), c.roster);
      if (c.subnet) {
        EXPECT_EQ(j["subnet_store_error"], subnet);
      }
      if (c.roster) {
        EXPECT_EQ(j["roster_store_error"], roster);
      }
    }
  }
  // With both stores sound, neither the key nor the line appears.
  auto j = nlohmann::ordered_json::parse(node_status_json(running()));
  EXPECT_FALSE(j.contains("roster_store_error"));
  EXPECT_EQ(node_status_text(running()).find("roster:"), std::string::npos);
}

// Paths, names and causes come from files of the home: a terminal is shown their
// escapes and bidi controls as text, and obeys none of them; the emptied store is named
// by what it is.
TEST(NodeStatus, OutsideTextIsShownNeverObeyed) {
  qel::test::TempHome home;
  // Escape, "]0;" and the bell form the terminal sequence that sets a window title, and U+202E
  // reverses the direction of the text after it.
  const std::string hostile = "\x1b]0;PWNED\a\u202eok";
  const std::string shown = "\\u{1b}]0;PWNED\\u{7}\\u{202e}ok";
  for (auto in : {stopped(), running()}) {
    SCOPED_TRACE(in.connected ? "running" : "stopped");
    // The name of a store is derived from its path: a spool.db in an endpoint's directory is the
    // spool of that endpoint, so the hostile text also arrives as a directory name.
    in.empty_stores = {store::perch::vunery_dir() / hostile / "spool.db", store::perch::notifs_db_path()};
    in.store_damage = {{"visibility", "visibility store unreadable at /h/" + hostile, "served as empty"}};
    in.local = {PerchRow{hostile, "live_agent", {}, false, true, false}};
    const auto text = node_status_text(in);
    // Searches the whole output, so a raw control character in any line fails the test, not just
    // in the ones checked below.
    for (const char* raw : {"\x1b", "\a", "\u202e"}) EXPECT_EQ(text.find(raw), std::string::npos) << text;
    EXPECT_NE(text.find("emptied store: STORE_EMPTIED: spool of endpoint " + shown + " at "), std::string::npos)
        << text;
    EXPECT_NE(text.find("emptied store: STORE_EMPTIED: notification store at "), std::string::npos) << text;
    EXPECT_NE(text.find("visibility store unreadable at /h/" + shown + " — served as empty"), std::string::npos)
        << text;
    // Endpoint names in the rows of the local list are escaped too, not only paths and causes.
    EXPECT_NE(text.find("\n  " + shown), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace qel::cli
