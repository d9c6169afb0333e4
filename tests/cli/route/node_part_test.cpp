// Which nodes an address's node part can name: this node and the members of its subnets
// (tombstoned ones too), by label or id prefix; a subnet it left names nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/home.hpp"
#include "cli/route/node_part.hpp"
#include "proto/identity.hpp"
#include "store/identity/node_key.hpp"
#include "store/trust/roster.hpp"
#include "store/trust/subnet.hpp"
#include "support/env.hpp"
#include "wire/files/roster_snapshot.hpp"

namespace qel::cli {
namespace {

std::string fresh_node() { return proto::identity::to_hex(proto::identity::generate_keypair().public_key()); }

TEST(NodePart, OnlyTheNodesOfThisNodesSubnetsAreNamedByLabelOrIdPrefix) {
  testing::TempHome home;
  qel::test::ScopedEnv label("COMPUTERNAME", "here");
  auto key = store::identity::load_or_mint_node_key();
  ASSERT_TRUE(key);
  const std::string own = proto::identity::to_hex(key->public_key());
  const std::string member = fresh_node(), removed = fresh_node(), listed = fresh_node(), left = fresh_node();

  store::SubnetRecord s;
  s.name = "lab";
  s.seed_hex = std::string(64, 'a');
  s.epoch = 1;
  s.created = "1";
  ASSERT_TRUE(store::subnet::save_store_at(home.path() / "identity" / "subnet.json", {{s}}));
  store::RosterStore roster;
  roster.record_member("lab", member, "Laptop", "", std::nullopt, "1", 1);
  roster.record_member("gone", left, "old", "", std::nullopt, "1", 1);
  roster.tombstones.push_back({removed, "lab", "1"});
  ASSERT_TRUE(store::roster::save_at(home.path() / "identity" / "roster.json", roster));
  wire::RosterSnapshot lab, gone;
  lab.node_labels[listed] = wire::NodeLabel{"box", 1};
  gone.node_labels[left] = wire::NodeLabel{"attic", 1};
  home.write("identity/registry/lab.json", wire::write_roster_snapshot(lab));
  home.write("identity/registry/gone.json", wire::write_roster_snapshot(gone));

  const std::vector<std::string> named{"here",  own.substr(0, 12),    "laptop",           "LAPTOP",
                                       member.substr(0, 6), removed.substr(0, 12), "Box", listed.substr(0, 12),
                                       own,     member,                removed,            listed};
  for (const auto& node : named) EXPECT_EQ(unknown_node_line("e@" + node), std::nullopt) << node;
  // A whole id is looked up as its prefixes are: one no row holds names nothing.
  const std::vector<std::string> unnamed{"lap", "nodeZ", "deadbeefdead", "old", "attic", left.substr(0, 12),
                                         left,  fresh_node(), std::string(64, '0')};
  for (const auto& node : unnamed)
    EXPECT_EQ(unknown_node_line("lab:e@" + node),
              "NODE_NOT_FOUND: " + node + ": no member of this node's subnets carries that label or id (nothing was sent)");
  // No node part or no address: nothing to say.
  for (const std::string& target : {std::string("e"), std::string("bad id!@x")})
    EXPECT_EQ(unknown_node_line(target), std::nullopt) << target;
}

}  // namespace
}  // namespace qel::cli
