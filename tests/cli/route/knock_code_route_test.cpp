// Where a presented invite code points, read from this machine's subnets, registry
// files and node key alone.
#include "cli/route/knock_code_route.hpp"

#include <gtest/gtest.h>

#include <array>

#include "net/codeseal/codeseal.hpp"
#include "net/registry/registry_files.hpp"
#include "proto/identity.hpp"
#include "store/identity/node_key.hpp"
#include "store/trust/subnet.hpp"
#include "support/temp_home.hpp"
#include "wire/files/roster_snapshot.hpp"

namespace qel::cli::wansend {
namespace {

store::Seed seed_of(std::uint8_t b) {
  store::Seed s{};
  s.fill(b);
  return s;
}

const std::array<std::uint8_t, 10> kToken{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
const std::string kTokenHex = "0102030405060708090a";

class KnockCodeRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(home_.made());
    auto key = store::identity::load_or_mint_node_key();
    ASSERT_TRUE(key);
    self_ = proto::identity::to_hex(key->public_key());
  }
  // Subnets in store order: name, current seed byte, previous seed byte (0: none).
  void subnets(std::vector<std::tuple<std::string, std::uint8_t, std::uint8_t>> list) {
    store::SubnetStore s;
    for (const auto& [name, cur, prev] : list) {
      store::SubnetRecord r;
      r.name = name;
      r.seed_hex = store::subnet::seed_hex(seed_of(cur));
      if (prev) r.prev_seed_hex = store::subnet::seed_hex(seed_of(prev));
      r.epoch = 2;
      s.subnets.push_back(r);
    }
    ASSERT_TRUE(store::subnet::save_store(s));
  }
  // The subnet's registry knows these nodes: by label, and as the node of a row.
  void knows(const std::string& subnet, std::vector<std::string> labelled, std::vector<std::string> rows) {
    wire::RosterSnapshot snap;
    for (const auto& n : labelled) snap.node_labels[n] = wire::NodeLabel{"l", 1};
    for (const auto& n : rows) {
      wire::Instance i;
      i.node = n;
      i.epoch = 1;
      snap.by_id["ep-" + n.substr(0, 4)].push_back(i);
    }
    const auto dir = net::registry::rows_dir();
    std::filesystem::create_directories(dir);
    ASSERT_TRUE(net::registry::write_atomic(net::registry::subnet_file(dir, subnet), wire::write_roster_snapshot(snap)));
  }
  static std::string sealed(std::vector<std::uint8_t> seeds, const std::string& node) {
    std::vector<store::Seed> s;
    for (auto b : seeds) s.push_back(seed_of(b));
    std::array<std::uint8_t, 4> route{};
    for (int i = 0; i < 4; ++i) route[i] = static_cast<std::uint8_t>(std::stoi(node.substr(2 * i, 2), nullptr, 16));
    return net::codeseal::seal_knock_code(s, route, kToken);
  }
  test::TempHome home_;
  std::string self_;
};

TEST_F(KnockCodeRouteTest, ASealedCodeLeadsHereOrToTheOneNodeItsRouteNames) {
  const std::string peer = "abcd1234" + std::string(56, '0');
  subnets({{"ops", 0x11, 0}, {"lab", 0x22, 0x33}});
  knows("ops", {peer}, {self_, peer});  // the same node by label and by row counts once
  knows("lab", {}, {});

  // Sealed to a subnet this machine is not in, and to ops: ops opens it.
  EXPECT_EQ(std::get<CodeRemote>(resolve_knock_code(sealed({0x99, 0x11}, peer))).node, peer);
  EXPECT_EQ(std::get<CodeRemote>(resolve_knock_code(sealed({0x11}, peer))).code, kTokenHex);
  EXPECT_EQ(std::get<CodeLocal>(resolve_knock_code(sealed({0x11}, self_))).code, kTokenHex);
  // The base32 part may come in upper case; the prefix may not.
  auto text = sealed({0x11}, self_);
  std::string upper = "qelkc_";
  for (char c : text.substr(6)) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(std::holds_alternative<CodeLocal>(resolve_knock_code(upper)));
  EXPECT_TRUE(std::holds_alternative<CodeNotSealed>(resolve_knock_code("QELKC_" + text.substr(6))));
  EXPECT_TRUE(std::holds_alternative<CodeNotSealed>(resolve_knock_code("0123abcd")));

  // No seed of this machine opens it, or it does not decode.
  for (const auto& bad : {sealed({0x99}, peer), std::string("qelkc_"), std::string("qelkc_!!!!")})
    EXPECT_TRUE(std::holds_alternative<CodeUnreadable>(resolve_knock_code(bad))) << bad;
}

TEST_F(KnockCodeRouteTest, TheFirstFailingSubnetSpeaksOnlyWhenNoneMatches) {
  const std::string a = "abcd1234" + std::string(56, '1'), b = "ABCD1234" + std::string(56, '2');
  subnets({{"zeta", 0x44, 0}, {"alpha", 0x55, 0x66}});
  knows("alpha", {a, b}, {});
  // alpha (first by name) is ambiguous; zeta has no registry at all.
  auto r = resolve_knock_code(sealed({0x44, 0x55}, a));
  ASSERT_TRUE(std::holds_alternative<CodeAmbiguous>(r));
  EXPECT_EQ(std::get<CodeAmbiguous>(r).text,
            "abcd1234 names 2 nodes in alpha: ABCD1234, abcd1234 \xE2\x80\x94 this code cannot be routed");
  // A route nobody knows in the only subnet that opens it.
  auto n = std::get<CodeNoRoute>(resolve_knock_code(sealed({0x44}, "deadbeef" + std::string(56, '3'))));
  EXPECT_EQ(n.subnet, "zeta");
  EXPECT_EQ(n.prefix, "deadbeef");
  // A previous seed still opens; a unique match elsewhere wins over an earlier failure.
  knows("zeta", {}, {self_});
  EXPECT_TRUE(std::holds_alternative<CodeLocal>(resolve_knock_code(sealed({0x66, 0x44}, self_))));
}

}  // namespace
}  // namespace qel::cli::wansend
