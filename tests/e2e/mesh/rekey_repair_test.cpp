// A machine that comes back under a new node key: when it next presents its machine in
// the roster exchange, the peer tombstones its old id, drops the old id's rows from
// the registry file and from its brain, and lists the endpoints under the new id only.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "e2e/mesh/pump_nodes.hpp"
#include "net/registry/registry.hpp"
#include "store/identity/node_key.hpp"

namespace {

using namespace std::chrono_literals;
using qel::e2e::eventually;

class RekeyRepair : public qel::e2e::TwoNodes {
 protected:
  // The nodes under which A's listing shows `id` in ops.
  std::set<std::string> a_nodes_of(const std::string& id) {
    std::set<std::string> out;
    auto r = qel_on(a_, {"endpoint", "list", "--json"});
    auto j = nlohmann::json::parse(r.out, nullptr, false);
    if (!j.is_object()) return out;
    for (const auto& g : j.value("subnets", nlohmann::json::array()))
      for (const auto& e : g.value("endpoints", nlohmann::json::array()))
        if (g.value("name", "") == "ops" && e.value("id", "") == id) out.insert(e.value("node", ""));
    return out;
  }
};

TEST_F(RekeyRepair, TheOldIdOfARekeyedMachineIsTombstonedAndItsRowsDropped) {
  ASSERT_NO_FATAL_FAILURE(pair_up());
  ASSERT_EQ(qel_on(b_, {"endpoint", "create", "beta"}).code, 0);
  ASSERT_TRUE(a_lists("beta")) << a_.log() << "\n" << b_.log();
  const std::string old_id = b_.id;

  // B loses its key and comes back as a new node on the same machine.
  b_.stop();
  const auto key_path = identity(b_) / "node.key";
  std::filesystem::remove(key_path);
  auto key = qel::store::identity::load_or_mint_node_key_at(key_path);
  ASSERT_TRUE(key);
  b_.id = qel::proto::identity::to_hex(key->public_key());
  ASSERT_NE(b_.id, old_id);
  introduce(a_, b_);
  std::string why;
  ASSERT_TRUE(b_.start(&why)) << why;

  ASSERT_TRUE(eventually([&] { return roster(a_).is_tombstoned("ops", old_id); }, 90s)) << a_.log();
  EXPECT_NE(a_.log().find("MACHINE_REKEYED:ops machine '"), std::string::npos) << a_.log();
  EXPECT_FALSE(roster(a_).is_tombstoned("ops", b_.id));
  EXPECT_FALSE(roster(a_).is_tombstoned("ops", a_.id));  // a node sharing the machine is never superseded

  // The brain drops the old rows too, and the listing settles on the new id.
  ASSERT_TRUE(eventually([&] { return a_nodes_of("beta") == std::set<std::string>{b_.id}; }, 90s))
      << a_.log() << "\n" << b_.log();
  const auto files = qel::net::registry::read_rows_dir(identity(a_) / "registry");
  ASSERT_EQ(files.count("ops"), 1u);
  for (const auto& [id, rows] : files.at("ops").by_id)
    for (const auto& r : rows) EXPECT_NE(r.node, old_id) << id;
  // The pump's next registry pass takes the list of ids to drop and removes it.
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(identity(a_) / "registry" / "repair-evict.meta"); }, 90s))
      << a_.log();
}

}  // namespace
