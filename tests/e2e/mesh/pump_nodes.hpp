// Two real daemons that share a subnet (the pair of mesh_daemons.hpp) with a short
// registry period and a harness adapter that hosts an interactive shell. Once both
// run, A's roster is told of B by key alone; A's peer pump does the rest.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "client/pump_files.hpp"
#include "e2e/mesh/mesh_daemons.hpp"
#include "store/trust/roster.hpp"

namespace qel::e2e {

// What `says` finds in the row of `node` for `id` in the roster snapshot of `subnet` in
// the identity directory `identity`; false without one.
template <class Says>
bool snapshot_row_says(const std::filesystem::path& identity, const std::string& subnet, const std::string& node,
                       const std::string& id, Says says) {
  std::ifstream in(identity / "registry" / (subnet + ".json"));
  auto snap = nlohmann::json::parse(in, nullptr, false);
  if (!snap.is_object()) return false;
  for (const auto& row : snap.value("by_id", nlohmann::json::object()).value(id, nlohmann::json::array()))
    if (row.value("node", "") == node) return says(row);
  return false;
}

// Whether the roster snapshot of `subnet` in the identity directory `identity` holds a
// row of `node` for `id` that is not harness only: another node turns an attach to such
// a row away without asking.
inline bool holds_hosted_row(const std::filesystem::path& identity, const std::string& subnet, const std::string& node,
                             const std::string& id) {
  return snapshot_row_says(identity, subnet, node, id, [](const nlohmann::json& row) {
    return !row.value("harness_only", false);
  });
}

// Whether that row says a terminal holds the session's controls.
inline bool holds_controlled_row(const std::filesystem::path& identity, const std::string& subnet,
                                 const std::string& node, const std::string& id) {
  return snapshot_row_says(identity, subnet, node, id, [](const nlohmann::json& row) {
    return row.value("controlled", false);
  });
}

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

  // Whether A's pump records its connection to B, as the listings and a dial read it.
  bool a_connected_to_b() const {
    const auto h = client::pump::load_health(identity(a_) / "pump-health.json");
    return std::find(h.connected.begin(), h.connected.end(), b_.id) != h.connected.end();
  }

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

  // Waits until A's roster shows B's endpoint `id` as a session of B's broker.
  bool a_lists_hosted(const std::string& id) {
    return a_lists(id) && eventually([&] { return holds_hosted_row(identity(a_), "ops", b_.id, id); },
                                     std::chrono::seconds(60), std::chrono::milliseconds(250));
  }

  // The two paired, B hosting `id` (the sh adapter), and A's listing showing it hosted.
  void host_on_b(const std::string& id) {
    ASSERT_NO_FATAL_FAILURE(pair_up());
    ASSERT_EQ(qel_on(b_, {"endpoint", "create", id}).code, 0);
    auto started = qel_on(b_, {"endpoint", "start", id});
    ASSERT_EQ(started.code, 0) << started.err;
    ASSERT_TRUE(a_lists_hosted(id)) << a_.log() << "\n" << b_.log();
  }

  Node& a_ = a;
  Node& b_ = b;
};

}  // namespace qel::e2e
