// Two real daemons on one machine that share a subnet: each runs `qel node run` on a
// state home of its own (relay off, no NTP, a short registry period), all under one
// runtime directory so that they find each other by key. The subnet record is written
// by hand on both; once both run, A's roster is told of B, and A's peer pump does the
// rest. Every wait is bounded, loopback only.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "client/brain_client.hpp"
#include "client/brain_requests.hpp"
#include "client/pipe_names.hpp"
#include "e2e/e2e_home.hpp"
#include "platform/clock.hpp"
#include "store/trust/roster.hpp"
#include "store/trust/subnet.hpp"

namespace qel::e2e {

using namespace std::chrono_literals;

struct PumpNode {
  std::string name;
  std::filesystem::path home;
  std::optional<platform::ChildProcess> proc;
  std::string id;

  std::filesystem::path identity() const { return home / "identity"; }
  std::string broker_name() const { return "qel-daemon-broker-" + daemon::socket_hash_of(home) + ".sock"; }
  std::string log() const { return slurp(home / "logs" / "daemon.stderr.log"); }
  store::RosterStore roster() const { return store::roster::read_at(identity() / "roster.json"); }
};

class TwoNodes : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.made());
    run_ = dir_.path() / "run";
    std::filesystem::create_directories(run_);
    ::chmod(run_.c_str(), 0700);
    env_.set("XDG_RUNTIME_DIR", run_.string());
    env_.set("QEL_HOME", (dir_.path() / "self").string());
    store::Seed seed{};
    seed.fill(0x5a);
    for (auto* n : {&a_, &b_}) {
      n->home = dir_.path() / n->name;
      std::filesystem::create_directories(n->identity());
      std::ofstream(n->home / "daemon.json") << R"({"relay": "disabled", "registry_pump_period_ms": 1000})";
      store::SubnetRecord r;
      r.name = "ops";
      r.seed_hex = store::subnet::seed_hex(seed);
      r.epoch = 1;
      r.created = "1";
      ASSERT_TRUE(store::subnet::save_store_at(n->identity() / "subnet.json", {{r}}));
    }
  }
  void TearDown() override {
    for (auto* n : {&a_, &b_}) {
      test::kill_processes_with_env("QEL_HOME=" + n->home.string());
      kill_and_reap(n->proc);
    }
  }

  std::map<std::string, std::string> env_of(const PumpNode& n) const {
    return {{"QEL_HOME", n.home.string()}, {"XDG_RUNTIME_DIR", run_.string()}, {"QEL_NTP_SERVER", "off"}};
  }

  // Starts the daemon and waits for its network to be up.
  void start(PumpNode& n) {
    auto o = qel_options({"node", "run"}, env_of(n), session_vars());
    o.null_stdio = true;
    o.new_process_group = true;
    auto child = platform::spawn(o);
    ASSERT_TRUE(child) << child.error().text;
    n.proc.emplace(std::move(*child));
    std::optional<std::string> id;
    ASSERT_TRUE(eventually([&] {
      auto b = daemon::Brain::connect(n.broker_name(), platform::clock::now_ms());
      if (!b) return false;
      auto s = daemon::net_status(*b);
      if (s && s->enabled && s->node_id_hex) id = *s->node_id_hex;
      return id.has_value();
    }, 30s)) << n.name << ": " << n.log();
    n.id = *id;
  }

  // Tells `n`'s roster that `peer` is a member of ops, known by its key alone.
  void introduce(const PumpNode& n, const PumpNode& peer) {
    ASSERT_TRUE(store::roster::modify_at(n.identity() / "roster.json", [&](store::RosterStore& r) {
      r.record_member("ops", peer.id, peer.name, "m-" + peer.name,
                      proto::json::JsonValue(nlohmann::ordered_json{{"id", peer.id}, {"addrs", nlohmann::ordered_json::array()}}),
                      "100", 1);
      return true;
    }));
  }

  // Both daemons up, A told of B.
  void pair_up() {
    start(a_);
    if (HasFatalFailure()) return;
    start(b_);
    if (HasFatalFailure()) return;
    introduce(a_, b_);
  }

  Ran qel_on(const PumpNode& n, std::vector<std::string> args, std::chrono::milliseconds bound = 60s) {
    return run_child(qel_options(std::move(args), env_of(n), session_vars()), {std::nullopt, true, true}, bound);
  }

  test::TempDir dir_{"qel-pump2"};
  test::EnvGuard env_;
  std::filesystem::path run_;
  PumpNode a_{"a"}, b_{"b"};
};

}  // namespace qel::e2e
