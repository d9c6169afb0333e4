// Real daemons side by side on one machine, each on a state home of its own under the
// test's directory, all sharing one runtime directory with this process (so they find
// each other by key through machine-local discovery, and this process reaches every
// daemon's pipe). What the tests vary is given as options: the homes' daemon.json, a
// subnet record each node holds as a member would (or none: they meet through the
// commands), keys minted up front (so an id is known before its node runs), and a
// harness adapter for the nodes' endpoints. A node may run in a network namespace of
// the test's own (`MeshNode::netns`). Every process of every home ends with the
// fixture; loopback only, every wait bounded.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/brain_client.hpp"
#include "client/brain_requests.hpp"
#include "client/pipe_names.hpp"
#include "client/seed_pipe.hpp"
#include "e2e/e2e_home.hpp"
#include "e2e/mesh/shared_run_dir.hpp"
#include "platform/clock.hpp"
#include "platform/fs/fs.hpp"
#include "platform/proc/process.hpp"
#include "proto/identity.hpp"
#include "proto/json_build.hpp"
#include "store/access/access.hpp"
#include "store/identity/node_key.hpp"
#include "store/trust/roster.hpp"
#include "store/trust/subnet.hpp"
#include "support/tools.hpp"
#include "support/env.hpp"
#include "support/reap.hpp"
#include "support/temp_home.hpp"
#include "wire/files/roster_snapshot.hpp"

namespace qel::e2e {

namespace fs = std::filesystem;

// A pump-mode broker connection and the mesh connection it dialled.
struct Dialled {
  client::BrokerClient conn;
  std::uint64_t conn_id = 0;
};

// One daemon of a test's own: its state home, its process once started, and its id and
// node address.
struct MeshNode {
  explicit MeshNode(std::string n, std::string l = {}) : name(std::move(n)), label(std::move(l)) {}

  std::string name;
  std::string label;  // the machine label its registry feed advertises; empty: the system's
  fs::path home{};
  fs::path run{};
  std::optional<platform::ChildProcess> proc{};
  std::string id{};  // its key: minted before it first runs, else read off its broker
  proto::json::JsonValue addr{};  // its node address, once its network is up
  std::string netns{};  // the network namespace its daemon and commands run in; empty: this one
  std::string program{};  // the qel binary it runs; empty: the one under test (qel_binary())
  bool lan_discovery = false;  // its daemon speaks multicast DNS (only inside a namespace of the test's)

  fs::path identity() const { return home / "identity"; }

  // `qel args` as this node's user runs it: its environment, inside its namespace.
  platform::SpawnOptions command(std::vector<std::string> args) const {
    auto o = qel_options(std::move(args), env(), session_vars());
    if (!program.empty()) o.program = program;
    if (!netns.empty()) {
      o.args.insert(o.args.begin(), {"netns", "exec", netns, o.program});
      o.program = test::tool("ip");
    }
    return o;
  }

  // Its home, the shared runtime directory, no clock server.
  std::map<std::string, std::string> env() const {
    std::map<std::string, std::string> e{
        {"QEL_HOME", home.string()}, {"XDG_RUNTIME_DIR", run.string()}, {"QEL_NTP_SERVER", "off"}};
    if (!label.empty()) e["COMPUTERNAME"] = label;
    if (lan_discovery && !netns.empty()) e["QEL_TEST_NO_LAN_DISCOVERY"] = "0";
    return e;
  }
  std::string broker_name() const { return "qel-daemon-broker-" + client::socket_hash_of(home) + ".sock"; }
  std::string seed_name() const { return "qel-daemon-seed-" + client::socket_hash_of(home) + ".sock"; }
  std::string log() const { return slurp(home / "logs" / "daemon.stderr.log"); }
  // How often its liveness pass has taken the endpoint for a dead harness and suspended it.
  std::size_t judged_dead(const std::string& endpoint) const {
    return lines_in_log("LIVENESS_RECONCILE_OFFLINE:" + endpoint + ":");
  }
  fs::path endpoint_dir(const std::string& endpoint) const { return home / "vunery" / endpoint; }

  // The running brain's pid from its ready marker.
  std::optional<pid_t> brain_pid() const {
    auto text = platform::fs::read_state_file(home / "brain.ready");
    if (!text) return std::nullopt;
    auto v = proto::json::parse_value(*text);
    if (!v) return std::nullopt;
    auto p = proto::json::member(*v, "pid");
    if (!p) return std::nullopt;
    auto n = proto::json::unsigned_of(*p);
    if (!n) return std::nullopt;
    return static_cast<pid_t>(*n);
  }

  // `qel node run` under `e`, off any terminal and in a process group of its own.
  bool spawn(const std::map<std::string, std::string>& e, std::string* why) {
    auto o = command({"node", "run"});
    o.env = e;
    o.null_stdio = true;
    o.new_process_group = true;
    auto child = platform::spawn(o);
    if (!child) {
      *why = name + ": " + child.error().text;
      return false;
    }
    proc.emplace(std::move(*child));
    return true;
  }

  // Waits until its broker says its network is up (as this node, when its id is
  // known); its id and node address are then known.
  bool await_network(std::string* why, std::chrono::milliseconds bound = std::chrono::seconds(60)) {
    bool up = eventually([&] {
      auto b = client::BrokerClient::connect(broker_name(), platform::clock::now_ms());
      if (!b) return false;
      auto s = client::net_status(*b);
      if (!s || !s->enabled || !s->node_id_hex || (!id.empty() && *s->node_id_hex != id)) return false;
      id = *s->node_id_hex;
      addr = s->addr;
      return true;
    }, bound);
    if (!up) *why = name + " did not come up: " + log();
    return up;
  }

  // Starts `qel node run` and waits until it is up as a user sees it: its seed pipe
  // answers (what every command asks to tell a running daemon) and this run's brain
  // serves the node's inbound streams (its network consumers are up). The log keeps the
  // runs before, so the brain's line is counted, not looked for.
  bool start(std::string* why) {
    const auto brains_before = lines_in_log("BRAIN_NET_CONSUMERS_UP");
    if (!spawn(env(), why) || !await_network(why)) return false;
    bool up = eventually([&] {
      return lines_in_log("BRAIN_NET_CONSUMERS_UP") > brains_before && client::seedmap::ping(seed_name()).has_value();
    }, std::chrono::seconds(60));
    if (!up) *why = name + " did not come up: " + log();
    return up;
  }
  std::size_t lines_in_log(const std::string& word) const {
    const std::string text = log();
    std::size_t n = 0;
    for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + word.size())) ++n;
    return n;
  }

  // A pump-mode connection to this node's broker, dialled to `to` by key.
  std::optional<Dialled> dial(const MeshNode& to, std::chrono::seconds op_timeout, std::string* why) const {
    auto c = client::BrokerClient::cold_start_pump(broker_name(), platform::clock::now_ms(), op_timeout, true);
    if (!c) {
      *why = c.error().text;
      return std::nullopt;
    }
    auto by_key = proto::json::JsonValue(nlohmann::ordered_json{{"id", to.id}, {"addrs", nlohmann::ordered_json::array()}});
    auto d = client::net_dial(*c, by_key, 0, std::nullopt);
    if (!d) {
      *why = d.error().text;
      return std::nullopt;
    }
    return Dialled{std::move(*c), d->conn_id};
  }

  // The node goes down whatever it hosts; what the stop command said when it refused
  // (empty when it did not): the kill below ends the node then, and its peers do not
  // hear it close.
  std::string stop() {
    auto asked = run_child(command({"node", "stop", "--force"}), {std::nullopt, false, true}, std::chrono::seconds(60));
    if (proc)
      (void)eventually([&] {
        auto st = proc->try_wait();
        return st && st->has_value();
      }, std::chrono::seconds(30));
    test::kill_processes_with_env("QEL_HOME=" + home.string());
    kill_and_reap(proc);
    return asked.code == 0 ? std::string() : name + ": " + asked.err;
  }
};

// A process held still (SIGSTOP) while this lives, let go (SIGCONT) when it goes.
class HeldStill {
 public:
  explicit HeldStill(pid_t pid) : pid_(pid), held_(::kill(pid, SIGSTOP) == 0) {}
  ~HeldStill() {
    if (held_) ::kill(pid_, SIGCONT);
  }
  HeldStill(const HeldStill&) = delete;
  HeldStill& operator=(const HeldStill&) = delete;
  bool held() const { return held_; }

 private:
  pid_t pid_;
  bool held_;
};

// A seed of one repeated byte, and a subnet record holding it as a member would.
inline store::Seed seed_of(std::uint8_t fill) {
  store::Seed s{};
  s.fill(fill);
  return s;
}
inline store::SubnetRecord subnet_with_seed(std::string name, std::uint8_t fill) {
  store::SubnetRecord r;
  r.name = std::move(name);
  r.seed_hex = store::subnet::seed_hex(seed_of(fill));
  r.epoch = 1;
  r.created = "1";
  return r;
}

struct MeshOptions {
  std::string tag = "qel-mesh";  // the test directory's prefix
  std::string daemon_json = R"({"relay": "disabled"})";
  // Held by every node as a member holds it; none: the nodes share no subnet yet.
  std::optional<store::SubnetRecord> subnet{};
  bool mint_keys = false;  // each node's key minted before it first runs, so its id is known
  bool sh_adapter = false;  // a harness adapter "sh" (an interactive shell) registered on each node
};

// The subnet "ops" the two-node tests share.
inline store::SubnetRecord ops_subnet() { return subnet_with_seed("ops", 0x5a); }

// `on`'s snapshot of the subnet "ops": each of `endpoints` on `of`, `of` labelled
// `label`. Written before `on` starts: its brain hydrates its registry from that file
// and writes it back from memory on every tick, so rows written while it runs are lost.
inline void know_endpoints(const MeshNode& on, const MeshNode& of, const std::vector<std::string>& endpoints,
                           const std::string& label) {
  wire::RosterSnapshot snap;
  for (const auto& e : endpoints) {
    wire::Instance row;
    row.node = of.id;
    row.epoch = 1;
    row.node_label = label;
    snap.by_id[e].push_back(row);
  }
  snap.node_labels[of.id] = wire::NodeLabel{label, 1};
  fs::create_directories(on.identity() / "registry");
  std::ofstream(on.identity() / "registry" / "ops.json") << wire::write_roster_snapshot(snap);
}

// `n`'s home at `home`, sharing the runtime directory `run`, made as `o` says (its
// daemon.json, subnet record and key; not the adapter). The fixture's nodes are made
// so, and a bench's whose home it places itself.
inline void prepare_home(MeshNode& n, const fs::path& home, const fs::path& run, const MeshOptions& o) {
  n.home = home;
  n.run = run;
  fs::create_directories(n.identity());
  std::ofstream(n.home / "daemon.json") << o.daemon_json;
  if (o.subnet) (void)store::subnet::save_store_at(n.identity() / "subnet.json", {{*o.subnet}});
  if (o.mint_keys)
    if (auto key = store::identity::load_or_mint_node_key_at(n.identity() / "node.key"))
      n.id = proto::identity::to_hex(key->public_key());
}

class MeshDaemons {
 public:
  explicit MeshDaemons(MeshOptions o = {}) : opt_(std::move(o)), dir_(opt_.tag.c_str()) {
    if (!dir_.made()) return;
    run_ = share_run_dir(dir_.path(), env_);
    if (opt_.sh_adapter) {
      sh_src_ = dir_.path() / "src" / "sh";
      fs::create_directories(sh_src_);
      std::ofstream(sh_src_ / "manifest.toml")
          << "[adapter]\nname = \"sh\"\nkind = \"harness\"\nversion = \"1\"\nmin_qel_core_version = \"0.1\"\n"
             "[session.self]\ncommand = \"sh -i\"\n[env.PS1]\ndirection = \"inject\"\nvalue = \"qel$ \"\n";
    }
  }
  ~MeshDaemons() {
    for (const auto& home : homes_) test::kill_processes_with_env("QEL_HOME=" + home.string());
    for (auto& n : owned_) kill_and_reap(n->proc);
    kill_and_reap(holder_);
  }
  MeshDaemons(const MeshDaemons&) = delete;
  MeshDaemons& operator=(const MeshDaemons&) = delete;

  bool made() const { return dir_.made(); }
  const fs::path& run_dir() const { return run_; }
  const MeshOptions& options() const { return opt_; }

  // A node of the fixture's own, its home made as the options say.
  template <class N = MeshNode>
  N& node(std::string name, std::string label = {}) {
    auto n = std::make_unique<N>(std::move(name), std::move(label));
    N& made_one = *n;
    owned_.push_back(std::move(n));
    prepare(made_one);
    return made_one;
  }

  // The home of a node the test holds itself (it must outlive `end_all`, which the
  // test's teardown calls): under the test's directory, by its name, as the options say.
  void prepare(MeshNode& n) {
    if (!dir_.made()) return;
    nodes_.push_back(&n);
    homes_.push_back(dir_.path() / n.name);
    prepare_home(n, dir_.path() / n.name, run_, opt_);
    if (opt_.sh_adapter) register_adapter(n.home, "sh", sh_src_);
  }
  void prepare(std::initializer_list<MeshNode*> nodes) {
    for (auto* n : nodes) prepare(*n);
  }

  // Ends every process of every node's home, and reaps the nodes' daemons.
  void end_all() {
    for (auto* n : nodes_) {
      test::kill_processes_with_env("QEL_HOME=" + n->home.string());
      kill_and_reap(n->proc);
    }
  }

  // Starts `n`'s daemon under `e` and waits for its network (fatal failures).
  void spawn_daemon(MeshNode& n, const std::map<std::string, std::string>& e) {
    std::string why;
    ASSERT_TRUE(n.spawn(e, &why)) << why;
  }
  void await_network(MeshNode& n, std::chrono::milliseconds bound = std::chrono::seconds(30)) {
    std::string why;
    ASSERT_TRUE(n.await_network(&why, bound)) << why;
  }

  // A perch on `on`: info.json (and `ready`), nothing listening. Its process is a live
  // stand-in of the test's: were it the test itself, every command the test runs would
  // count as run from inside that session, and `node stop` would refuse them all.
  void perch_on(const MeshNode& on, const std::string& endpoint) {
    auto dir = on.endpoint_dir(endpoint);
    fs::create_directories(dir);
    std::ofstream(dir / "info.json") << "{\"id\":\"" << endpoint << "\",\"status\":\"online\",\"pid\":" << holder_pid()
                                     << "}";
    std::ofstream(dir / "ready");
  }

  // Tells `n`'s roster that `peer` is a member of ops, known by its key alone.
  static void introduce(const MeshNode& n, const MeshNode& peer) {
    ASSERT_TRUE(store::roster::modify_at(n.identity() / "roster.json", [&](store::RosterStore& r) {
      r.record_member("ops", peer.id, peer.name, "m-" + peer.name,
                      proto::json::JsonValue(
                          nlohmann::ordered_json{{"id", peer.id}, {"addrs", nlohmann::ordered_json::array()}}),
                      "100", 1);
      return true;
    }));
  }

  // On `n`, a rule that refuses `peer` the `surfaces` of `endpoint`.
  static void deny_on(const MeshNode& n, const std::string& endpoint, const MeshNode& peer,
                      std::vector<std::string> surfaces) {
    test::EnvGuard home;
    home.set("QEL_HOME", n.home.string());
    auto r = store::access::modify([&](store::AccessStore& a) -> qel::Result<bool, std::string> {
      store::AccessRule rule;
      rule.subject = store::Subject::Node{peer.id};
      rule.surfaces = surfaces;
      rule.decision = store::RuleDecision::Deny;
      store::access::acl_entry(a, endpoint).rules.push_back(rule);
      return true;
    });
    ASSERT_TRUE(r) << r.error().text;
  }

  // `qel args` on `n`, with `input` on its standard input when given.
  static Ran qel_on(const MeshNode& n, std::vector<std::string> args,
                    std::chrono::milliseconds bound = std::chrono::seconds(60),
                    std::optional<std::string> input = std::nullopt) {
    return run_child(qel_options(std::move(args), n.env(), session_vars()), {std::move(input), true, true}, bound);
  }

  // The command run from inside endpoint `endpoint`'s session on `n`.
  static Ran qel_as(const MeshNode& n, const std::string& endpoint, std::vector<std::string> args,
                    std::chrono::milliseconds bound = std::chrono::seconds(60)) {
    auto e = n.env();
    e["QEL_AGENT_ID"] = endpoint;
    return run_child(qel_options(std::move(args), e, session_vars()), {std::nullopt, true, true}, bound);
  }

  // Waits until `run(on, ["endpoint", "list", "--json"])` shows `endpoint` on `of` in `subnet`.
  template <class Run>
  static bool lists(const MeshNode& on, const MeshNode& of, const std::string& subnet, const std::string& endpoint,
                    Run run) {
    return eventually([&] {
      auto r = run(on, std::vector<std::string>{"endpoint", "list", "--json"});
      auto j = nlohmann::json::parse(r.out, nullptr, false);
      if (!j.is_object()) return false;
      for (const auto& g : j.value("subnets", nlohmann::json::array()))
        for (const auto& e : g.value("endpoints", nlohmann::json::array()))
          if (g.value("name", "") == subnet && e.value("id", "") == endpoint && e.value("node", "") == of.id)
            return true;
      return false;
    }, std::chrono::seconds(60), std::chrono::milliseconds(250));
  }

 protected:
  // The perches' process: started with the first of them, ended with the fixture.
  pid_t holder_pid() {
    if (!holder_) {
      platform::SpawnOptions o{"sleep", {"3600"}};
      o.null_stdio = true;
      o.die_with_parent = true;
      if (auto c = platform::spawn(o)) holder_.emplace(std::move(*c));
    }
    return holder_ ? holder_->pid() : ::getpid();
  }

  MeshOptions opt_;
  test::TempDir dir_;
  test::EnvGuard env_;
  fs::path run_;
  fs::path sh_src_;

 private:
  std::deque<std::unique_ptr<MeshNode>> owned_;
  std::vector<MeshNode*> nodes_;
  std::vector<fs::path> homes_;
  std::optional<platform::ChildProcess> holder_;
};

// Two nodes, A and B, in the subnet ops with their keys minted up front, unless the
// options say otherwise.
class MeshPair : public MeshDaemons {
 public:
  explicit MeshPair(MeshOptions o = cross_options(), std::string label_a = "nodeA", std::string label_b = "nodeB")
      : MeshDaemons(std::move(o)), a(node("a", std::move(label_a))), b(node("b", std::move(label_b))) {}

  static MeshOptions cross_options() { return {.tag = "qel-cross", .subnet = ops_subnet(), .mint_keys = true}; }

  bool start(std::string* why) { return a.start(why) && b.start(why); }

  // A's snapshot of the subnet: each of `endpoints` on B, B labelled `label`; written
  // before A starts.
  void know_on_a(const std::vector<std::string>& endpoints, const std::string& label) const {
    know_endpoints(a, b, endpoints, label);
  }
  void perch_on_b(const std::string& endpoint) { perch_on(b, endpoint); }

  // `qel send <args...>` run on A, `text` on its standard input.
  Ran send_from_a(std::vector<std::string> args, const std::string& text) const {
    args.insert(args.begin(), "send");
    return run_child(qel_options(std::move(args), a.env(), session_vars()), {text, true, true},
                     std::chrono::seconds(60));
  }

  std::optional<Dialled> dial_b_from_a(std::chrono::seconds op_timeout, std::string* why) const {
    return a.dial(b, op_timeout, why);
  }

  MeshNode& a;
  MeshNode& b;
};

}  // namespace qel::e2e
