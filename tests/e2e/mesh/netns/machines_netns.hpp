// Machines in network namespaces of their own, joined by a bridge (one local network)
// with addresses of the test's own: A and B, the two machines of the walkthrough, each
// reaching the other by its interface address and not through loopback; three or four
// for a subnet's members (each told apart by its label); and the steps by which a member
// revokes another and the revoked one comes back. Each daemon has its own runtime
// directory, so nothing on one machine finds another by a file.
//
// Makes the namespaces with ip(8) and removes them at the end; skipped without the
// rights to.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/brain_client.hpp"
#include "client/brain_requests.hpp"
#include "client/pump_files.hpp"
#include "e2e/mesh/linked_namespaces.hpp"
#include "e2e/mesh/pair_nodes.hpp"
#include "e2e/mesh/two_machines.hpp"
#include "e2e/pty_reader.hpp"
#include "proto/identity.hpp"
#include "proto/totp.hpp"
#include "store/db/notif_store.hpp"
#include "store/db/spool.hpp"
#include "store/identity/peer_addrs.hpp"
#include "store/trust/roster.hpp"
#include "store/trust/subnet.hpp"

namespace qel::e2e {

inline constexpr const char* kIpA = "10.77.0.1";
inline constexpr const char* kIpB = "10.77.0.2";
inline constexpr const char* kIpC = "10.77.0.3";
inline constexpr const char* kIpD = "10.77.0.4";

// A and B, each in a namespace of its own.
class TwoMachinesNetns : public TwoMachines {
 protected:
  void SetUp() override {
    TwoMachines::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (auto why = test::missing_tool({"ip", "tc", "nft"})) GTEST_SKIP() << *why;
    if (auto why = ns_.make(machines()); !why.empty()) GTEST_SKIP() << "no network namespaces here (" << why << ")";
    a_.netns = ns_.a;
    b_.netns = ns_.b;
    // A runtime directory per machine; this process still reaches each broker, through
    // a link to its socket from its own runtime directory.
    fs::create_directories(run_ / "qel-core");
    ::chmod((run_ / "qel-core").c_str(), 0700);
    for (auto* n : {&a_, &b_}) own_run_dir(*n);
  }
  // `n`'s runtime directory, its broker's socket linked from this process's.
  void own_run_dir(Node& n) {
    n.run = dir_.path() / ("run-" + n.name);
    fs::create_directories(n.run / "qel-core");
    ::chmod(n.run.c_str(), 0700);
    ::chmod((n.run / "qel-core").c_str(), 0700);
    fs::create_symlink(n.run / "qel-core" / n.broker_name(), run_ / "qel-core" / n.broker_name());
  }
  void TearDown() override {
    TwoMachines::TearDown();
    ns_.remove();
  }

  virtual int machines() const { return 2; }

  // `n`'s current member code of `subnet`, as `qel subnet show-code` prints it there.
  std::optional<std::string> code_on(const Node& n, const std::string& subnet = "lab") {
    auto shown = run(n, {"--json", "subnet", "show-code", subnet});
    auto j = nlohmann::json::parse(shown.out, nullptr, false);
    if (!j.is_object() || !j.contains("code")) return std::nullopt;
    return j["code"].get<std::string>();
  }

  // `joiner` joins `subnet` by the code `member` shows, nothing else; a code that
  // rotated between the two is asked again.
  Ran join_by_code(const Node& joiner, const Node& member, const std::string& subnet = "lab") {
    Ran joined;
    (void)eventually([&] {
      auto code = code_on(member, subnet);
      if (!code) return false;
      joined = run(joiner, {"subnet", "join", subnet, "--code", *code});
      return joined.code == 0;
    }, 150s, 1s);
    return joined;
  }

  // How many nodes `n`'s `qel subnet status lab` counts in lab; -1 when it says nothing.
  long nodes_seen(const Node& n) {
    auto r = run(n, {"--json", "subnet", "status", "lab"});
    auto j = nlohmann::json::parse(r.out, nullptr, false);
    if (!j.is_object()) return -1;
    for (const auto& g : j.value("subnets", nlohmann::json::array()))
      if (g.value("name", "") == "lab") return g.value("node_count", -1L);
    return -1;
  }

  // B's daemon up in its namespace, its network bound.
  void start_b() {
    ASSERT_EQ(run(b_, {"node", "start"}).code, 0) << said();
    ASSERT_TRUE(eventually([&] { return qel::e2e::daemon_node_address(b_.broker_name()).has_value(); }, 60s))
        << said();
  }

  // A's node address as its broker reports it, with only its address on the link.
  std::optional<qel::proto::json::JsonValue> a_on_link() {
    auto addr = qel::e2e::daemon_node_address(a_.broker_name());
    if (!addr) return std::nullopt;
    auto j = addr->get();
    nlohmann::ordered_json kept = nlohmann::ordered_json::array();
    for (const auto& t : j.value("addrs", nlohmann::ordered_json::array()))
      if (t.is_object() && t.contains("Ip") && t["Ip"].get<std::string>().rfind(std::string(kIpA) + ":", 0) == 0)
        kept.push_back(t);
    if (kept.empty()) return std::nullopt;
    j["addrs"] = kept;
    return qel::proto::json::JsonValue(j);
  }

  // B's daemon joins lab with A's current code, told A's address on the link (the
  // broker's pair-join; the command line's join finds the member by the code alone).
  void join_by_address() {
    std::optional<qel::proto::json::JsonValue> member;
    ASSERT_TRUE(eventually([&] { return (member = a_on_link()).has_value(); }, 60s)) << said();
    std::string last;
    ASSERT_TRUE(eventually([&] {
      auto code = lab_code();
      if (!code) return false;
      auto b = qel::client::BrokerClient::connect(b_.broker_name(), qel::platform::clock::now_ms());
      if (!b) return false;
      auto r = qel::client::pair_join(*b, "lab", *code, *member);
      last = r ? r->class_.value_or("") + ": " + r->detail : r.error().text;
      return r && r->ok;
    }, 120s, 1s)) << last << said();
    EXPECT_EQ(last, ": joined subnet 'lab'");
    a_.id = node_id(a_);
    b_.id = node_id(b_);
  }

  // Whether `n`'s brain runs in a network namespace other than this process's.
  static bool elsewhere(const Node& n) {
    auto pid = n.brain_pid();
    if (!pid) return false;
    std::error_code ec;
    auto theirs = fs::read_symlink("/proc/" + std::to_string(*pid) + "/ns/net", ec);
    return !ec && theirs != fs::read_symlink("/proc/self/ns/net", ec);
  }

  // What `qel --json subnet status lab` on `n` says of its peers: "healthy" and so on.
  std::string verdict(const Node& n) {
    auto r = run(n, {"--json", "subnet", "status", "lab"});
    auto j = nlohmann::json::parse(r.out, nullptr, false);
    return j.is_object() ? j.value("peer_health_verdict", "") : "";
  }

  // The address `n`'s book holds for `peer`.
  std::string book_entry(const Node& n, const std::string& peer) {
    auto book = qel::store::peer_addrs::load(identity(n) / "peer-addrs.json");
    auto a = qel::store::peer_addrs::find(book, peer);
    return a ? a->get().dump() : "";
  }

  // The notices of lab in `n`'s store, by id.
  std::map<std::string, qel::store::NotifRow> notices_on(const Node& n) {
    std::map<std::string, qel::store::NotifRow> out;
    auto db = qel::store::notif_store::open_db_at(identity(n) / "notifs.db");
    if (!db) return out;
    if (auto rows = qel::store::notif_store::list_all(*db, "lab"))
      for (auto& r : *rows) out.emplace(r.notif_id, std::move(r));
    return out;
  }

  // `qel subnet notify` on A with `body` on its input; the id of the row it made.
  std::string notify_on_a(const std::string& body) { return notify_on(a_, body); }
  std::string notify_on(const Node& n, const std::string& body) {
    const auto before = notices_on(n);
    auto r = run(n, {"subnet", "notify", "--target", "lab", "--from", "tester"}, body);
    EXPECT_EQ(r.code, 0) << r.err;
    for (const auto& [id, row] : notices_on(n))
      if (!before.count(id) && row.body == body) return id;
    ADD_FAILURE() << "no row for the notice on " << n.name << "\n" << r.out << r.err;
    return "";
  }

  // A's way out held to `rate` (as tc(8) writes it); empty when done, else what failed.
  std::string shape_a(const std::string& rate) {
    qel::platform::SpawnOptions o;
    o.program = test::tool("ip");
    o.args = {"netns", "exec", ns_.a, test::tool("tc"), "qdisc", "replace", "dev", ns_.veths[0], "root", "tbf", "rate",
              rate, "burst", "32kbit", "latency", "400ms"};
    auto r = qel::e2e::run_child(o, {std::nullopt, true, true}, std::chrono::seconds(20));
    return r.code == 0 ? "" : "tc: " + r.err + r.trouble;
  }

  // tc(8) in namespace `ns`; empty when done, else what failed.
  std::string tc_in(const std::string& ns, std::vector<std::string> args) {
    qel::platform::SpawnOptions o;
    o.program = test::tool("ip");
    o.args = {"netns", "exec", ns, test::tool("tc")};
    o.args.insert(o.args.end(), args.begin(), args.end());
    auto r = run_child(o, {std::nullopt, true, true}, std::chrono::seconds(20));
    return r.code == 0 ? "" : "tc: " + r.err + r.trouble;
  }
  // Which machine `n` is: 0 for A, 1 for B and so on.
  std::size_t index_of(const Node& n) const {
    for (std::size_t i = 0; i < ns_.names.size(); ++i)
      if (ns_.names[i] == n.netns) return i;
    return 0;
  }
  // `args` after "qdisc <verb> dev <link>" on both ends of `n`'s link: its own way out,
  // and the bridge's port toward it (named after the namespaces, "qel-<tag>-a" and so on);
  // only the port where `way_out` is false.
  std::string qdisc_on(const Node& n, const std::string& verb, const std::vector<std::string>& args,
                       bool way_out = true) {
    const auto i = index_of(n);
    const std::string& a = ns_.names[0];
    const std::string tag = a.substr(4, a.size() - 6);
    const std::string port = std::string("p") + static_cast<char>('a' + i) + tag;
    for (const auto& [ns, link] : {std::pair{ns_.names[i], ns_.veths[i]}, std::pair{"qel-" + tag + "-lan", port}}) {
      if (!way_out && link != port) continue;
      std::vector<std::string> all{"qdisc", verb, "dev", link};
      all.insert(all.end(), args.begin(), args.end());
      if (auto why = tc_in(ns, all); !why.empty()) return why;
    }
    return "";
  }
  // `n`'s link held to `rate` both ways, or let go.
  std::string shape(const Node& n, const std::string& rate) {
    return qdisc_on(n, "replace", {"root", "tbf", "rate", rate, "burst", "32kbit", "latency", "400ms"});
  }
  // Only the way into `n` held to `rate`, with a burst of `burst` (a thin downlink).
  std::string shape_into(const Node& n, const std::string& rate, const std::string& burst) {
    return qdisc_on(n, "replace", {"root", "tbf", "rate", rate, "burst", burst, "latency", "400ms"}, false);
  }
  std::string unshape(const Node& n) { return qdisc_on(n, "del", {"root"}); }
  // Bytes `n`'s link has taken in ("rx") or sent ("tx") so far; -1 when unread.
  long long link_bytes(const Node& n, const std::string& way) {
    const auto i = index_of(n);
    qel::platform::SpawnOptions o;
    o.program = test::tool("ip");
    o.args = {"netns", "exec", ns_.names[i], "cat", "/sys/class/net/" + ns_.veths[i] + "/statistics/" + way + "_bytes"};
    auto r = run_child(o, {std::nullopt, true, true}, std::chrono::seconds(20));
    return r.code == 0 ? std::atoll(r.out.c_str()) : -1;
  }

  // lab between A and B over the link, beta made on B (not started: what A sends it is
  // spooled on B) and listed on A.
  void pair_over_link() {
    ASSERT_NO_FATAL_FAILURE(create_lab());
    ASSERT_NO_FATAL_FAILURE(start_b());
    ASSERT_NO_FATAL_FAILURE(join_by_address());
    ASSERT_EQ(run(b_, {"endpoint", "create", "beta"}).code, 0) << said();
    ASSERT_TRUE(a_sees("beta")) << said();
  }

  // The texts waiting in beta's spool on B, each out of its event wrapping.
  std::vector<std::string> spooled_on_b() {
    auto rows = qel::store::spool::list_undelivered(b_.endpoint_dir("beta"));
    std::vector<std::string> out;
    if (rows)
      for (const auto& m : *rows) {
        auto open = m.body.find('>'), close = m.body.rfind("</EVENT>");
        std::string text = open == std::string::npos || close == std::string::npos || close < open
                               ? m.body
                               : m.body.substr(open + 1, close - open - 1);
        while (!text.empty() && text.back() == '\n') text.pop_back();
        out.push_back(text);
      }
    return out;
  }

  // B's row in `n`'s `qel subnet status lab --nodes`, as "online [1/1]"; empty when it
  // has none. A view that calls B online while all of `n`'s peers fail is remembered.
  std::string b_row(const Node& n) {
    auto j = nlohmann::json::parse(run(n, {"--json", "subnet", "status", "lab", "--nodes"}).out, nullptr, false);
    std::optional<std::string> label;
    bool listed = false, shared = false;
    for (const auto& g : j.is_object() ? j.value("subnets", nlohmann::json::array()) : nlohmann::json::array())
      for (const auto& e : g.value("nodes", nlohmann::json::array()))
        if (e.value("node", "") == b_.id) {
          listed = true;
          if (e["label"].is_string()) label = e["label"].get<std::string>();
        }
    if (!listed) return "";
    for (const auto& g : j.value("subnets", nlohmann::json::array()))
      for (const auto& e : g.value("nodes", nlohmann::json::array()))
        if (label && e.value("node", "") != b_.id && e["label"] == *label) shared = true;
    // Its display name: the label, with the short id beside a label another node has.
    const std::string short_b = b_.id.substr(0, 8) + "…";
    const std::string name = !label ? short_b : shared ? *label + " (" + short_b + ")" : *label;
    const auto text = run(n, {"subnet", "status", "lab", "--nodes"}).out;
    const auto at = text.find("\n  " + name + " ");
    if (at == std::string::npos) return "";
    auto row = text.substr(at + 3 + name.size(), text.find('\n', at + 1) - at - 3 - name.size());
    row.erase(0, row.find_first_not_of(' '));
    if (auto gap = row.find("  "); gap != std::string::npos) row.erase(gap, row.find('[') - gap - 1);
    if (row.starts_with("online") && has(text, "peers failing")) online_beside_failing_ = true;
    return row;
  }

  // The status of `id` on B in `n`'s listing ("Active", "Dormant", ...); empty when unlisted.
  std::string listed_status(const Node& n, const std::string& id) {
    auto j = nlohmann::json::parse(run(n, {"endpoint", "list", "--json"}).out, nullptr, false);
    if (!j.is_object()) return "";
    for (const auto& g : j.value("subnets", nlohmann::json::array()))
      for (const auto& e : g.value("endpoints", nlohmann::json::array()))
        if (g.value("name", "") == "lab" && e.value("id", "") == id && e.value("node", "") == b_.id)
          return e.value("status", "");
    return "";
  }

  bool online_beside_failing_ = false;
  LinkedNamespaces ns_;
};

// Three machines on one bridge, or four or five where a fixture asks for them (C, D, E), each
// told apart by its own label (the namespaces share one host name and machine id).
class ThreeMachinesNetns : public TwoMachinesNetns {
 protected:
  void SetUp() override {
    TwoMachinesNetns::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (std::size_t i = 0; i < more().size(); ++i) {
      Node& n = *more()[i];
      prepare(n);  // a machine of the fixture's, ended with A and B
      key_.trust_in(n.home);
      n.netns = ns_.names[2 + i];
      own_run_dir(n);
    }
    for (auto* n : all()) {
      n->label = "lab-" + n->name;
      n->lan_discovery = true;
    }
  }
  int machines() const override { return 3; }

  // The machines past A and B.
  std::vector<Node*> more() {
    std::vector<Node*> past{&c_, &d_, &e_};
    past.resize(static_cast<std::size_t>(machines()) - 2);
    return past;
  }
  std::vector<Node*> all() {
    std::vector<Node*> every{&a_, &b_};
    for (auto* n : more()) every.push_back(n);
    return every;
  }

  // Whether `n`'s pump holds a connection to `peer` now.
  bool pump_connected(const Node& n, const Node& peer) {
    const auto h = qel::client::pump::load_health(identity(n) / "pump-health.json");
    return std::find(h.connected.begin(), h.connected.end(), peer.id) != h.connected.end();
  }
  // `n`'s daemon stopped, its notices gone, and started again: once each of `peers`'
  // pumps holds a connection to it anew, each pushes it its whole set once more.
  void restart_afresh(const Node& n, const std::vector<const Node*>& peers) {
    ASSERT_EQ(run(n, {"node", "stop"}).code, 0) << said_all();
    for (const char* f : {"notifs.db", "notifs.db-wal", "notifs.db-shm"}) fs::remove(identity(n) / f);
    for (const auto* p : peers)
      ASSERT_TRUE(eventually([&] { return !pump_connected(*p, n); }, 90s, 200ms)) << p->name << said_all();
    ASSERT_EQ(run(n, {"node", "start"}).code, 0) << said_all();
    restarted_at_ = std::chrono::steady_clock::now();
    for (const auto* p : peers)
      ASSERT_TRUE(eventually([&] { return pump_connected(*p, n); }, 120s, 200ms)) << p->name << said_all();
  }
  // When restart_afresh's daemon was started again.
  std::chrono::steady_clock::time_point restarted_at_{};

  // lab made on A, B joined by A's code.
  void two_members() {
    ASSERT_NO_FATAL_FAILURE(create_lab());
    ASSERT_NO_FATAL_FAILURE(start_b());
    auto joined = join_by_code(b_, a_);
    ASSERT_EQ(joined.code, 0) << said();
    a_.id = node_id(a_);
    b_.id = node_id(b_);
    ASSERT_TRUE(eventually([&] { return nodes_seen(a_) == 2 && nodes_seen(b_) == 2; }, 90s, 1s)) << said();
  }

  // `joiner`'s daemon starts, and it joins by the code `member` shows; each of
  // `counted_by` then counts `count` nodes in lab.
  void joins_by_code_of(Node& joiner, const Node& member, const std::vector<const Node*>& counted_by, long count) {
    ASSERT_EQ(run(joiner, {"node", "start"}).code, 0) << said_all();
    auto joined = join_by_code(joiner, member);
    ASSERT_EQ(joined.code, 0) << said_all();
    EXPECT_EQ(joined.out.rfind("JOINED SUBNET: lab\n", 0), 0u) << said_all();
    joiner.id = node_id(joiner);
    for (const auto* n : counted_by)
      EXPECT_TRUE(eventually([&] { return nodes_seen(*n) == count; }, 120s, 1s)) << n->name << said_all();
  }
  // C joins by the code `member` shows and is then counted by each of `counted_by`.
  void c_joins_by_code_of(const Node& member, const std::vector<const Node*>& counted_by) {
    joins_by_code_of(c_, member, counted_by, 3);
  }

  // The transcript and every daemon's log.
  std::string said_all() {
    std::string out = said();
    for (const auto* n : more()) {
      const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(n->name[0])));
      out += std::string("--- ") + letter + "\n" + n->log();
    }
    return out;
  }

  // Waits until `n` lists `id` on `owner` in `subnet`.
  bool lists(const Node& n, const Node& owner, const std::string& id, const std::string& subnet = "lab") {
    return eventually([&] { return lists_now(n, owner, id, subnet); }, 90s, 500ms);
  }
  bool lists_now(const Node& n, const Node& owner, const std::string& id, const std::string& subnet = "lab") {
    auto r = run(n, {"endpoint", "list", "--json"});
    auto j = nlohmann::json::parse(r.out, nullptr, false);
    if (!j.is_object()) return false;
    for (const auto& g : j.value("subnets", nlohmann::json::array()))
      for (const auto& e : g.value("endpoints", nlohmann::json::array()))
        if (g.value("name", "") == subnet && e.value("id", "") == id && e.value("node", "") == owner.id) return true;
    return false;
  }

  Node c_{"c"}, d_{"d"}, e_{"e"};
};

// The three members, and the steps by which A revokes B and B comes back.
class RevokedNetns : public ThreeMachinesNetns {
 protected:
  using Clock = std::chrono::steady_clock;

  // `who`'s tombstone in lab as `n`'s roster holds it; none when it holds none.
  std::optional<qel::store::Tombstone> stone_of(const Node& n, const Node& who) {
    const auto roster = qel::store::roster::read_at(identity(n) / "roster.json");
    for (const auto& t : roster.tombstones)
      if (t.subnet == "lab" && t.pubkey_hex == who.id) return t;
    return std::nullopt;
  }

  // lab as `n` holds it; none when it holds no such subnet.
  std::optional<qel::store::SubnetRecord> lab_on(const Node& n) {
    const auto held = qel::store::subnet::read_store_at(identity(n) / "subnet.json");
    const auto* lab = qel::store::subnet::find_record(held, "lab");
    return lab ? std::optional<qel::store::SubnetRecord>(*lab) : std::nullopt;
  }
  void start(const Node& n) { ASSERT_EQ(run(n, {"node", "start"}).code, 0) << said_all(); }
  void stop(const Node& n) { ASSERT_EQ(run(n, {"node", "stop"}).code, 0) << said_all(); }

  // Whether `n`'s roster holds its own tombstone in lab.
  bool tombstoned_itself(const Node& n) {
    return qel::store::roster::read_at(identity(n) / "roster.json").is_tombstoned("lab", n.id);
  }

  // What tells one write of `n`'s registry snapshot of lab from the next: each is a new file.
  std::string snapshot_stamp(const Node& n) {
    struct stat st {};
    if (::stat((identity(n) / "registry" / "lab.json").c_str(), &st) != 0) return "";
    return std::to_string(st.st_ino) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
           std::to_string(st.st_mtim.tv_nsec);
  }

  // Waits until `n` lists `id` on A in lab.
  bool lists_on_a(const Node& n, const std::string& id) { return lists(n, a_, id); }

  // `qel subnet revoke <who>` on A's terminal, as far as lab's admin code typed; none
  // when it could not get there.
  std::unique_ptr<qel::e2e::PtyReader> revoke_b_past_the_admin_code(bool force) {
    return revoke_past_the_admin_code(b_, force);
  }
  std::unique_ptr<qel::e2e::PtyReader> revoke_past_the_admin_code(const Node& who, bool force) {
    auto held = qel::store::subnet::read_store_at(identity(a_) / "subnet.json");
    const auto* lab = qel::store::subnet::find_record(held, "lab");
    std::vector<std::string> args{"subnet", "revoke", who.id};
    if (force) args.push_back("--force-rotate-seed");
    auto o = a_.command(args);
    o.env["NO_COLOR"] = "1";
    if (!lab || !lab->admin_seed()) return nullptr;
    auto p = qel::platform::spawn_pty(o, 50, 200);
    if (!p) return nullptr;
    auto term = std::make_unique<qel::e2e::PtyReader>(std::move(*p));
    if (!term->seen("current ADMIN code for 'lab'")) {
      ADD_FAILURE() << term->output() << said();
      return nullptr;
    }
    term->type(qel::proto::totp::current_code(*lab->admin_seed(), qel::platform::clock::now_ms() / 1000) + "\r");
    return term;
  }
  // `qel subnet revoke <who>` on A's terminal: lab's admin code, then the capture of the
  // new admin key; `typed` is when the last code went in, `returned` when it ended.
  void revoke_b(Clock::time_point* typed, Clock::time_point* returned, bool force = false) {
    revoke(b_, typed, returned, force);
  }
  void revoke(const Node& who, Clock::time_point* typed, Clock::time_point* returned, bool force) {
    auto started = revoke_past_the_admin_code(who, force);
    ASSERT_TRUE(started) << said();
    auto& term = *started;
    ASSERT_TRUE(term.seen("--- ADMIN KEY (rotation)")) << term.output() << said();
    const auto key_at = term.output().find("--- ADMIN KEY (rotation)");
    ASSERT_TRUE(term.seen("current admin code (Esc cancels): ", key_at)) << term.output() << said();
    auto next = qel::e2e::secret_of(term.output(), key_at);
    ASSERT_TRUE(next) << term.output();
    term.type(qel::proto::totp::current_code(*next, qel::platform::clock::now_ms() / 1000) + "\r");
    *typed = Clock::now();
    ASSERT_EQ(term.finish(), 0) << term.output() << said();
    *returned = Clock::now();
    EXPECT_TRUE(has(term.output(), "REVOKED:1 node(s)")) << term.output();
  }
  // A second `qel subnet revoke B` on A in the window of the first, with the seeds
  // rotated now: lab's admin code, and no capture, for the first revoke's key is parked.
  void revoke_b_again_rotating() {
    auto started = revoke_b_past_the_admin_code(true);
    ASSERT_TRUE(started) << said();
    auto& term = *started;
    ASSERT_EQ(term.finish(), 0) << term.output() << said();
    const auto out = term.output();
    EXPECT_TRUE(has(out, "REVOKE_ADMIN_KEY_PARKED:lab")) << out;
    EXPECT_FALSE(has(out, "--- ADMIN KEY")) << out;
    EXPECT_FALSE(has(out, "never again")) << out;
    EXPECT_TRUE(has(out, "BOTH seeds rotated NOW for [lab] (admin key = the one captured earlier in this window)"))
        << out;
  }

  // B, revoked and told, leaves lab: the leave does not send the user to rotate a seed
  // the revoke rotates.
  void b_leaves_revoked() {
    auto left = run(b_, {"subnet", "leave", "lab"});
    ASSERT_EQ(left.code, 0) << said_all();
    EXPECT_FALSE(has(left.err, "still hold the old seed")) << left.err;
    EXPECT_TRUE(has(left.err, "This node was revoked from it")) << left.err;
  }

  // Without a rotation, B's join with A's code is refused, saying the way back; then A
  // revokes B once more rotating the seeds, and B joins with A's new code.
  void b_joins_after_the_rotation() {
    auto code = code_on(a_);
    ASSERT_TRUE(code) << said_all();
    auto refused = run(b_, {"subnet", "join", "lab", "--code", *code}, std::nullopt, 180s);
    EXPECT_NE(refused.code, 0) << said_all();
    for (const char* way : {"revoked from subnet 'lab'", "--force-rotate-seed", "the code a member shows"})
      EXPECT_TRUE(has(refused.err, way)) << way << " in: " << refused.out << refused.err << said_all();
    EXPECT_TRUE(qel::store::roster::read_at(identity(a_) / "roster.json").is_tombstoned("lab", b_.id)) << said_all();
    ASSERT_NO_FATAL_FAILURE(revoke_b_again_rotating());
  }

  // B revoked by A, then back by leaving and joining with A's code, once the seed
  // rotated: at once with a forced revoke, or after a second, forcing one.
  void pairs_again_after_revoke(bool rotate) {
    ASSERT_NO_FATAL_FAILURE(two_members());
    ASSERT_EQ(run(a_, {"endpoint", "create", "alpha"}).code, 0) << said_all();
    const std::string alpha = "alpha@" + a_.id.substr(0, 12);
    ASSERT_TRUE(lists_on_a(b_, "alpha")) << said_all();
    Clock::time_point typed{}, returned{};
    ASSERT_NO_FATAL_FAILURE(revoke_b(&typed, &returned, rotate));
    ASSERT_TRUE(eventually([&] { return tombstoned_itself(b_); }, 60s, 100ms)) << said_all();

    ASSERT_NO_FATAL_FAILURE(b_leaves_revoked());
    if (!rotate) {
      ASSERT_NO_FATAL_FAILURE(b_joins_after_the_rotation());
    }
    const auto before = b_.log().size();
    auto code = code_on(a_);
    ASSERT_TRUE(code) << said_all();
    auto joined = run(b_, {"subnet", "join", "lab", "--code", *code}, std::nullopt, 180s);
    EXPECT_EQ(joined.code, 0) << said_all();
    EXPECT_EQ(joined.out.rfind("JOINED SUBNET: lab\n", 0), 0u) << said_all();
    EXPECT_FALSE(has(joined.err, "holds no subnet by that name")) << said_all();
    EXPECT_FALSE(has(b_.log().substr(before), "PAIR_MEET_ANSWERED:lab")) << said_all();
    ASSERT_EQ(joined.code, 0);

    EXPECT_FALSE(qel::store::roster::read_at(identity(a_) / "roster.json").is_tombstoned("lab", b_.id)) << said_all();
    EXPECT_TRUE(eventually([&] { return nodes_seen(a_) == 2 && nodes_seen(b_) == 2; }, 90s, 1s)) << said_all();
    qel::e2e::Ran sent;
    EXPECT_TRUE(eventually([&] {
      sent = run(b_, {"send", alpha}, "after pairing again\n");
      return sent.code == 0;
    }, 90s, 1s)) << said_all();
    EXPECT_TRUE(has(sent.out + sent.err, "SENT(WAN):")) << said_all();
    EXPECT_FALSE(has(run(b_, {"subnet", "status", "lab"}).out, "REVOKED")) << said_all();
  }

  // Whether `n`'s `qel subnet status lab --nodes` lists `id`.
  bool lists_node(const Node& n, const std::string& id) {
    auto j = nlohmann::json::parse(run(n, {"--json", "subnet", "status", "lab", "--nodes"}).out, nullptr, false);
    for (const auto& g : j.is_object() ? j.value("subnets", nlohmann::json::array()) : nlohmann::json::array())
      for (const auto& e : g.value("nodes", nlohmann::json::array()))
        if (g.value("name", "") == "lab" && e.value("node", "") == id) return true;
    return false;
  }

  // The three members; A revokes B and B comes back by leaving and joining with A's
  // code. C, which took A's tombstone, takes B back too: it lists B and its endpoint,
  // B and C send to each other, and B no longer calls itself revoked.
  void pairs_again_beside_a_third(bool rotate) {
    ASSERT_NO_FATAL_FAILURE(two_members());
    ASSERT_NO_FATAL_FAILURE(c_joins_by_code_of(a_, {&a_, &c_}));
    ASSERT_EQ(run(b_, {"endpoint", "create", "beta"}).code, 0) << said_all();
    ASSERT_EQ(run(c_, {"endpoint", "create", "gamma"}).code, 0) << said_all();
    ASSERT_TRUE(lists(c_, b_, "beta")) << said_all();
    Clock::time_point typed{}, returned{};
    ASSERT_NO_FATAL_FAILURE(revoke_b(&typed, &returned, rotate));
    ASSERT_TRUE(eventually([&] { return tombstoned_itself(b_); }, 60s, 100ms)) << said_all();
    ASSERT_TRUE(eventually([&] { return !lists_node(c_, b_.id); }, 60s, 500ms)) << said_all();

    ASSERT_NO_FATAL_FAILURE(b_leaves_revoked());
    if (!rotate) {
      ASSERT_NO_FATAL_FAILURE(b_joins_after_the_rotation());
      // C heard of no admission: B stays out there too.
      EXPECT_TRUE(qel::store::roster::read_at(identity(c_) / "roster.json").is_tombstoned("lab", b_.id))
          << said_all();
    }
    auto code = code_on(a_);
    ASSERT_TRUE(code) << said_all();
    auto joined = run(b_, {"subnet", "join", "lab", "--code", *code}, std::nullopt, 180s);
    ASSERT_EQ(joined.code, 0) << said_all();
    // The member that answered the join let B in, and the other names it.
    const std::string back = "READMITTED: " + b_.id + " is back in subnet 'lab', let in ";
    auto named = [&](const Node& by, const Node& other) {
      return has(by.log(), back + "here by pairing") && has(other.log(), back + "by " + by.id);
    };
    EXPECT_TRUE(eventually([&] { return named(a_, c_) || named(c_, a_); }, 120s, 500ms)) << said_all();

    EXPECT_TRUE(eventually([&] { return lists_node(c_, b_.id) && lists_now(c_, b_, "beta"); }, 120s, 1s))
        << said_all();
    EXPECT_TRUE(lists(b_, c_, "gamma")) << said_all();
    for (const auto& [from, to] : {std::pair{&b_, "gamma@" + c_.id.substr(0, 12)},
                                   std::pair{&c_, "beta@" + b_.id.substr(0, 12)}}) {
      auto sent = run(*from, {"send", to}, "after pairing again\n");
      EXPECT_EQ(sent.code, 0) << from->name << ": " << sent.out << sent.err << said_all();
      EXPECT_TRUE(has(sent.out + sent.err, "SENT(WAN):")) << from->name << said_all();
    }
    EXPECT_TRUE(lists_node(a_, b_.id)) << said_all();
    auto status = run(b_, {"subnet", "status", "lab"});
    EXPECT_FALSE(has(status.out + status.err, "REVOKED")) << status.out << said_all();
    EXPECT_FALSE(tombstoned_itself(b_)) << said_all();
  }
};

// Four members of lab, A, B, C and D, each told apart by its label.
class FourMachinesNetns : public ThreeMachinesNetns {
 protected:
  int machines() const override { return 4; }

  // lab made on A; B, C and D joined by A's code, each counted by all four.
  void four_members() {
    ASSERT_NO_FATAL_FAILURE(two_members());
    ASSERT_NO_FATAL_FAILURE(c_joins_by_code_of(a_, {&a_, &b_, &c_}));
    ASSERT_NO_FATAL_FAILURE(joins_by_code_of(d_, a_, {&a_, &b_, &c_, &d_}, 4));
  }
};

// Five members of lab, A to E.
class FiveMachinesNetns : public FourMachinesNetns {
 protected:
  int machines() const override { return 5; }
};

}  // namespace qel::e2e
