// Two real daemons that share a subnet (the pair of mesh_daemons.hpp) with a short
// registry period and a harness adapter that hosts an interactive shell. Once both
// run, A's roster is told of B by key alone; A's peer pump does the rest.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "e2e/mesh/mesh_daemons.hpp"
#include "store/trust/roster.hpp"

namespace qel::e2e {

class TwoNodes : public ::testing::Test, protected MeshPair {
 protected:
  using Node = MeshNode;

  static MeshOptions pump_options() {
    return {.tag = "qel-pump2",
            .daemon_json = R"({"relay": "disabled", "registry_pump_period_ms": 1000})",
            .subnet = ops_subnet(),
            .mint_keys = true,
            .sh_adapter = true};
  }
  explicit TwoNodes(MeshOptions o = pump_options()) : MeshPair(std::move(o), "", "") {}

  void SetUp() override { ASSERT_TRUE(made()); }
  void TearDown() override { end_all(); }

  std::filesystem::path identity(const Node& n) const { return n.identity(); }
  store::RosterStore roster(const Node& n) const { return store::roster::read_at(identity(n) / "roster.json"); }

  // Both daemons up, A told of B.
  void pair_up() {
    std::string why;
    ASSERT_TRUE(a_.start(&why)) << why;
    ASSERT_TRUE(b_.start(&why)) << why;
    introduce(a_, b_);
  }

  // Waits until A's listing shows B's endpoint `id`.
  bool a_lists(const std::string& id) {
    return lists(a_, b_, "ops", id, [](const Node& n, std::vector<std::string> args) { return qel_on(n, std::move(args)); });
  }

  // Waits until A's listing shows B's endpoint `id` as a session of B's broker: B lists
  // an endpoint before its broker hosts the session, as harness only, and A turns an
  // attach to such a row away without asking B.
  bool a_lists_hosted(const std::string& id) {
    if (!a_lists(id)) return false;
    return eventually([&] {
      std::istringstream rows(qel_on(a_, {"endpoint", "list"}).out);
      for (std::string row; std::getline(rows, row);)
        if (row.find(" " + id + "  ") != std::string::npos) return row.find("ONLINE - HARNESS ONLY") == std::string::npos;
      return false;
    }, std::chrono::seconds(60), std::chrono::milliseconds(250));
  }

  // The two paired, B hosting `id` (the sh adapter), and A's listing showing it hosted.
  void host_on_b(const std::string& id) {
    ASSERT_NO_FATAL_FAILURE(pair_up());
    ASSERT_EQ(qel_on(b_, {"endpoint", "create", id}).code, 0);
    auto started = qel_on(b_, {"endpoint", "start", id});
    ASSERT_EQ(started.code, 0) << started.err;
    ASSERT_TRUE(a_lists_hosted(id)) << qel_on(a_, {"endpoint", "list"}).out << a_.log() << "\n" << b_.log();
  }

  Node& a_ = a;
  Node& b_ = b;
};

}  // namespace qel::e2e
