// Two real daemons on one machine, each on its own state home, sharing one runtime
// directory (so they find each other by key through machine-local discovery) and one
// hand-written subnet record (so each proves membership to the other). Each node's key
// is minted up front, so its id is known before it runs. Node A knows B's endpoints
// through a roster snapshot written by hand before A starts: the brain hydrates its
// registry from that file and writes it back from memory on every tick, so rows written
// while it runs would be lost. Each node's machine label is its fixed name, so B's own
// registry feed agrees with the label A's snapshot gives it. Loopback only, every wait
// bounded.
#pragma once

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "client/brain_client.hpp"
#include "client/brain_requests.hpp"
#include "client/pipe_names.hpp"
#include <nlohmann/json.hpp>

#include "e2e/e2e_home.hpp"
#include "e2e/mesh/shared_run_dir.hpp"
#include "platform/clock.hpp"
#include "platform/fs/fs.hpp"
#include "platform/proc/process.hpp"
#include "proto/identity.hpp"
#include "proto/json_build.hpp"
#include "support/env.hpp"
#include "store/identity/node_key.hpp"
#include "store/trust/subnet.hpp"
#include "wire/files/roster_snapshot.hpp"

namespace qel::e2e::cross {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string seed_hex(std::uint8_t fill) {
  store::Seed s{};
  s.fill(fill);
  return store::subnet::seed_hex(s);
}

// A pump-mode broker connection and the mesh connection it dialled.
struct Dialled {
  client::BrokerClient conn;
  std::uint64_t conn_id = 0;
};

struct MeshNode {
  std::string name;
  std::string label{};  // the machine label its registry feed advertises
  fs::path home{};
  fs::path run{};
  std::optional<platform::ChildProcess> proc{};
  std::string id{};  // its key, minted before it first runs
  std::string netns{};  // the network namespace its daemon and commands run in; empty: this one
  std::string program{};  // the qel binary it runs; empty: the one built with the tests
  bool lan_discovery = false;  // its daemon speaks multicast DNS (only inside a namespace of the test's)

  // `qel args` as this node's user runs it: its environment, inside its namespace.
  platform::SpawnOptions command(std::vector<std::string> args) const {
    auto o = qel_options(std::move(args), env(), session_vars());
    if (!program.empty()) o.program = program;
    if (!netns.empty()) {
      o.args.insert(o.args.begin(), {"netns", "exec", netns, o.program});
      o.program = "ip";
    }
    return o;
  }

  std::map<std::string, std::string> env() const {
    std::map<std::string, std::string> e{
        {"QEL_HOME", home.string()}, {"XDG_RUNTIME_DIR", run.string()}, {"QEL_NTP_SERVER", "off"}};
    if (!label.empty()) e["COMPUTERNAME"] = label;
    if (lan_discovery && !netns.empty()) e["QEL_TEST_NO_LAN_DISCOVERY"] = "0";
    return e;
  }
  std::string broker_name() const { return "qel-daemon-broker-" + client::socket_hash_of(home) + ".sock"; }
  std::string log() const { return slurp(home / "logs" / "daemon.stderr.log"); }
  fs::path endpoint_dir(const std::string& id) const { return home / "vunery" / id; }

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

  // Starts `qel node run` and waits for its network to be enabled.
  bool start(std::string* why) {
    auto o = command({"node", "run"});
    o.null_stdio = true;
    o.new_process_group = true;
    auto child = platform::spawn(o);
    if (!child) {
      *why = child.error().text;
      return false;
    }
    proc.emplace(std::move(*child));
    bool up = eventually([&] {
      auto b = client::BrokerClient::connect(broker_name(), platform::clock::now_ms());
      if (!b) return false;
      auto s = client::net_status(*b);
      return s && s->enabled && s->node_id_hex == id;
    }, 60s);
    // The brain serves the node's inbound streams once its network consumers are up.
    up = up && eventually([&] { return log().find("BRAIN_NET_CONSUMERS_UP") != std::string::npos; }, 60s);
    if (!up) *why = name + " did not come up: " + log();
    return up;
  }

  // A pump-mode connection to this node's broker, dialled to `to` by key.
  std::optional<Dialled> dial(const MeshNode& to, std::chrono::seconds op_timeout, std::string* why) const {
    auto c = client::BrokerClient::cold_start_pump(broker_name(), platform::clock::now_ms(), op_timeout, true);
    if (!c) {
      *why = c.error().text;
      return std::nullopt;
    }
    auto addr = proto::json::JsonValue(nlohmann::ordered_json{{"id", to.id}, {"addrs", nlohmann::ordered_json::array()}});
    auto d = client::net_dial(*c, addr, 0, std::nullopt);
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
    auto asked = run_child(command({"node", "stop", "--force"}), {std::nullopt, false, true}, 60s);
    if (proc)
      (void)eventually([&] {
        auto st = proc->try_wait();
        return st && st->has_value();
      }, 30s);
    test::kill_processes_with_env("QEL_HOME=" + home.string());
    kill_and_reap(proc);
    return asked.code == 0 ? std::string() : name + ": " + asked.err;
  }
};

// The node's state home and runtime directory, relay off, in the shared subnet "ops".
inline void prepare(MeshNode& n, const fs::path& home, const fs::path& run) {
  n.home = home;
  n.run = run;
  fs::create_directories(n.home / "identity");
  std::ofstream(n.home / "daemon.json") << R"({"relay": "disabled"})";
  store::SubnetRecord r;
  r.name = "ops";
  r.seed_hex = seed_hex(0x5a);
  r.epoch = 1;
  r.created = "1";
  (void)store::subnet::save_store_at(n.home / "identity" / "subnet.json", {{r}});
  if (auto key = store::identity::load_or_mint_node_key_at(n.home / "identity" / "node.key"))
    n.id = proto::identity::to_hex(key->public_key());
}

// `on`'s snapshot of the subnet: each of `endpoints` on `of`, `of` labelled `label`.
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
  fs::create_directories(on.home / "identity" / "registry");
  std::ofstream(on.home / "identity" / "registry" / "ops.json") << wire::write_roster_snapshot(snap);
}

class TwoNodes {
 public:
  TwoNodes() : dir_("qel-cross") {
    if (!dir_.made()) return;
    run_ = share_run_dir(dir_.path(), env_);
    prepare(a, dir_.path() / "a", run_);
    prepare(b, dir_.path() / "b", run_);
  }
  ~TwoNodes() {
    for (auto* n : {&a, &b}) {
      test::kill_processes_with_env("QEL_HOME=" + n->home.string());
      kill_and_reap(n->proc);
    }
    kill_and_reap(holder_);
  }

  bool start(std::string* why) { return a.start(why) && b.start(why); }

  // A's snapshot of the subnet: each of `endpoints` on B, B labelled `label`; written
  // before A starts.
  void know_on_a(const std::vector<std::string>& endpoints, const std::string& label) const {
    know_endpoints(a, b, endpoints, label);
  }

  // A perch on B: info.json (and `ready`), nothing listening. Its process is a live
  // stand-in of the test's: were it the test itself, every command the test runs would
  // count as run from inside that session, and `node stop` would refuse them all.
  void perch_on_b(const std::string& id) {
    auto dir = b.endpoint_dir(id);
    fs::create_directories(dir);
    std::ofstream(dir / "info.json") << "{\"id\":\"" << id << "\",\"status\":\"online\",\"pid\":" << holder_pid()
                                     << "}";
    std::ofstream(dir / "ready");
  }

  // `qel send <args...>` run on A, `text` on its standard input.
  Ran send_from_a(std::vector<std::string> args, const std::string& text) const {
    args.insert(args.begin(), "send");
    return run_child(qel_options(std::move(args), a.env(), session_vars()), {text, true, true}, 60s);
  }

  using Dialled = cross::Dialled;
  std::optional<Dialled> dial_b_from_a(std::chrono::seconds op_timeout, std::string* why) const {
    return a.dial(b, op_timeout, why);
  }

  MeshNode a{"a", "nodeA"}, b{"b", "nodeB"};

 private:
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

  test::TempDir dir_;
  test::EnvGuard env_;
  fs::path run_;
  std::optional<platform::ChildProcess> holder_;
};

}  // namespace qel::e2e::cross
