// Two real daemons that share a subnet (the nodes of cross_node_nodes.hpp) with a
// short registry period and a harness adapter that hosts an interactive shell. Once
// both run, A's roster is told of B by key alone; A's peer pump does the rest.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <string>
#include <vector>

#include "e2e/mesh/cross_node_nodes.hpp"
#include "e2e/mesh/shared_run_dir.hpp"
#include "store/access/access.hpp"
#include "store/trust/roster.hpp"
#include "support/env.hpp"

namespace qel::e2e {

class TwoNodes : public ::testing::Test {
 protected:
  using Node = cross::MeshNode;

  void SetUp() override {
    ASSERT_TRUE(dir_.made());
    run_ = share_run_dir(dir_.path(), env_);
    const auto src = dir_.path() / "src" / "sh";
    std::filesystem::create_directories(src);
    std::ofstream(src / "manifest.toml")
        << "[adapter]\nname = \"sh\"\nkind = \"harness\"\nversion = \"1\"\nmin_qel_core_version = \"0.1\"\n"
           "[session.self]\ncommand = \"sh -i\"\n[env.PS1]\ndirection = \"inject\"\nvalue = \"qel$ \"\n";
    for (auto* n : {&a_, &b_}) {
      cross::prepare(*n, dir_.path() / n->name, run_);
      std::ofstream(n->home / "daemon.json") << R"({"relay": "disabled", "registry_pump_period_ms": 1000})";
      if (with_sh_adapter_) register_adapter(n->home, "sh", src);
    }
  }
  void TearDown() override {
    for (auto* n : {&a_, &b_}) {
      test::kill_processes_with_env("QEL_HOME=" + n->home.string());
      kill_and_reap(n->proc);
    }
  }

  std::filesystem::path identity(const Node& n) const { return n.home / "identity"; }
  store::RosterStore roster(const Node& n) const { return store::roster::read_at(identity(n) / "roster.json"); }

  // Tells `n`'s roster that `peer` is a member of ops, known by its key alone.
  void introduce(const Node& n, const Node& peer) {
    ASSERT_TRUE(store::roster::modify_at(identity(n) / "roster.json", [&](store::RosterStore& r) {
      r.record_member("ops", peer.id, peer.name, "m-" + peer.name,
                      proto::json::JsonValue(
                          nlohmann::ordered_json{{"id", peer.id}, {"addrs", nlohmann::ordered_json::array()}}),
                      "100", 1);
      return true;
    }));
  }

  // On `n`, a rule that refuses `peer` the `surfaces` of `endpoint`.
  void deny_on(const Node& n, const std::string& endpoint, const Node& peer, std::vector<std::string> surfaces) {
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

  // Both daemons up, A told of B.
  void pair_up() {
    std::string why;
    ASSERT_TRUE(a_.start(&why)) << why;
    ASSERT_TRUE(b_.start(&why)) << why;
    introduce(a_, b_);
  }

  Ran qel_on(const Node& n, std::vector<std::string> args, std::chrono::milliseconds bound = 60s) {
    return run_child(qel_options(std::move(args), n.env(), session_vars()), {std::nullopt, true, true}, bound);
  }

  // The command run from inside endpoint `endpoint`'s session on `n`.
  Ran qel_as(const Node& n, const std::string& endpoint, std::vector<std::string> args,
             std::chrono::milliseconds bound = 60s) {
    auto env = n.env();
    env["QEL_AGENT_ID"] = endpoint;
    return run_child(qel_options(std::move(args), env, session_vars()), {std::nullopt, true, true}, bound);
  }

  // Waits until A's listing shows B's endpoint `id`.
  bool a_lists(const std::string& id) {
    return eventually([&] {
      auto r = qel_on(a_, {"endpoint", "list", "--json"});
      auto j = nlohmann::json::parse(r.out, nullptr, false);
      if (!j.is_object()) return false;
      for (const auto& g : j.value("subnets", nlohmann::json::array()))
        for (const auto& e : g.value("endpoints", nlohmann::json::array()))
          if (g.value("name", "") == "ops" && e.value("id", "") == id && e.value("node", "") == b_.id) return true;
      return false;
    }, 60s, 250ms);
  }

  // The two paired, B hosting `id` (the sh adapter), and A's listing showing it.
  void host_on_b(const std::string& id) {
    ASSERT_NO_FATAL_FAILURE(pair_up());
    ASSERT_EQ(qel_on(b_, {"endpoint", "create", id}).code, 0);
    auto started = qel_on(b_, {"endpoint", "start", id});
    ASSERT_EQ(started.code, 0) << started.err;
    ASSERT_TRUE(a_lists(id)) << a_.log() << "\n" << b_.log();
  }

  bool with_sh_adapter_ = true;  // off: the test registers the adapters itself
  test::TempDir dir_{"qel-pump2"};
  test::EnvGuard env_;
  std::filesystem::path run_;
  Node a_{"a"}, b_{"b"};
};

}  // namespace qel::e2e
