// The discovery cache against forged announcements, on a clock of the test's own; each
// response goes through the codec as it would arrive.
#include <gtest/gtest.h>

#include <set>

#include "net/mdns/forged_cases.hpp"
#include "net/mdns/cache.hpp"
#include "wire/mdns/dns_message.hpp"

namespace qel::net::mdns {
namespace {

using forged::Case;

class CacheDrive final : public forged::Drive {
 public:
  void say(const std::string& source, const forged::wm::Message& m) override {
    auto bytes = forged::wm::encode(m);
    ASSERT_TRUE(bytes) << bytes.error();
    auto back = forged::wm::decode(*bytes);
    ASSERT_TRUE(back) << back.error().text;
    cache.take(forged::wm::sightings(*back), source, now);
  }
  void prove(const NodeId& id, const std::string& addr) override { cache.note_proven(id, addr); }
  void members(const std::vector<NodeId>& ids) override {
    cache.set_members([set = std::set<NodeId>(ids.begin(), ids.end())](const NodeId& id) { return set.contains(id); });
  }
  std::vector<std::string> held(const NodeId& id) override { return cache.find(id, now).value_or(std::vector<std::string>{}); }
  void later(std::chrono::seconds by) override { now += by; }

  Cache cache;
  Cache::Clock::time_point now = Cache::Clock::now();
};

class MdnsCacheCases : public ::testing::TestWithParam<Case> {};

TEST_P(MdnsCacheCases, HoldsWhatTheCaseSays) {
  CacheDrive d;
  GetParam().steps(d);
  EXPECT_EQ(d.held(GetParam().node), GetParam().held);
  EXPECT_LE(d.cache.size(), kMaxCache);
}

INSTANTIATE_TEST_SUITE_P(Forged, MdnsCacheCases, ::testing::ValuesIn(forged::cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MdnsCache, AFloodFromManySourcesFillsTheCacheAroundAMemberAndAProvenNode) {
  CacheDrive d;
  const NodeId proven = forged::node_id(0xb1, 1);
  d.members({forged::kNode});
  forged::announce(d, forged::kNodeAt, forged::kNode, {forged::kNodeAddr});
  forged::announce(d, "127.0.0.4", proven, {"127.0.0.4:4433"});
  d.prove(proven, "127.0.0.4:4433");
  forged::flood(d, 2 * static_cast<int>(kMaxCache), 2 * static_cast<int>(kMaxCache));
  EXPECT_EQ(d.cache.size(), kMaxCache);
  EXPECT_EQ(d.held(forged::kNode), std::vector<std::string>{forged::kNodeAddr});
  EXPECT_EQ(d.held(proven), std::vector<std::string>{"127.0.0.4:4433"});
  // The strangers took turns in the rest: the latest is in.
  EXPECT_EQ(d.held(forged::node_id(0xf0, 2 * kMaxCache - 1)), std::vector<std::string>{forged::kForgedAddr});
}

TEST(MdnsCache, ACacheFullOfMembersTakesNoStranger) {
  CacheDrive d;
  std::vector<NodeId> members;
  for (std::uint32_t i = 0; i < kMaxCache; ++i) members.push_back(forged::node_id(0xb2, i));
  d.members(members);
  for (std::uint32_t i = 0; i < kMaxCache; ++i)
    forged::announce(d, "127.0.20." + std::to_string(i % 250 + 1), members[i], {"127.0.0.5:" + std::to_string(5000 + i)});
  forged::announce(d, forged::kForgerAt, forged::kNode, {forged::kForgedAddr}, kMaxTtl);
  EXPECT_TRUE(d.held(forged::kNode).empty());
  EXPECT_EQ(d.cache.size(), kMaxCache);
  for (std::uint32_t i = 0; i < kMaxCache; ++i)
    EXPECT_EQ(d.held(members[i]), std::vector<std::string>{"127.0.0.5:" + std::to_string(5000 + i)});
}

TEST(MdnsCache, AProofIsMatchedOnTheAddressItNames) {
  CacheDrive d;
  const NodeId v6 = forged::node_id(0xb3, 1);
  forged::announce(d, "fe80::2", v6, {"[2001:db8::2]:4433"});
  // The connection writes the address its own way.
  d.prove(v6, "[2001:DB8:0::2]:4433");
  forged::announce(d, "fe80::3", v6, {"[2001:db8::3]:4433"}, 0);
  EXPECT_EQ(d.held(v6), std::vector<std::string>{"[2001:db8::2]:4433"});
}

// A member's machine runs an endpoint of its own and two meeting points a subnet: the
// one looked for is taken from it past its share, as long as it is looked for, and no
// flood of strangers pushes it out meanwhile.
TEST(MdnsCache, TheNodeLookedForIsTakenFromAMachineRunningManyEndpoints) {
  CacheDrive d;
  const std::uint32_t held = 2 * 40 + 1;
  for (std::uint32_t i = 0; i < held; ++i)
    forged::announce(d, forged::kNodeAt, forged::node_id(0xc0, i), {"127.0.0.2:" + std::to_string(6000 + i)});
  EXPECT_EQ(d.cache.size(), kMaxPerSource);
  const NodeId sought = forged::node_id(0xc0, held - 1);
  EXPECT_TRUE(d.held(sought).empty());

  d.cache.want(sought, d.now);
  forged::announce(d, forged::kNodeAt, sought, {"127.0.0.2:7000"});
  EXPECT_EQ(d.held(sought), std::vector<std::string>{"127.0.0.2:7000"});
  // Another of the machine's endpoints, not looked for, still waits behind its share.
  forged::announce(d, forged::kNodeAt, forged::node_id(0xc0, held - 2), {"127.0.0.2:7001"});
  EXPECT_TRUE(d.held(forged::node_id(0xc0, held - 2)).empty());

  // Once nobody looks for it, a node past its sender's share is not taken.
  const NodeId later = forged::node_id(0xc1, 1);
  d.cache.want(later, d.now);
  d.later(kWantedFor);
  d.cache.want(sought, d.now);
  forged::announce(d, forged::kNodeAt, later, {"127.0.0.2:7002"});
  EXPECT_TRUE(d.held(later).empty());

  forged::flood(d, forged::kFlood, forged::kFlood);
  EXPECT_EQ(d.held(sought), std::vector<std::string>{"127.0.0.2:7000"});
  EXPECT_LE(d.cache.size(), kMaxCache);
}

// What may be wanted at once is bounded: the last node within the bound is wanted (its
// sighting pushes a stranger out of a full source), the one past it is not until the
// others lapse, kWantedFor after they were wanted and not a moment before.
TEST(MdnsCache, NodesWantedAtOnceAreBounded) {
  CacheDrive d;
  const auto wanted_at = d.now;
  for (std::uint32_t i = 0; i < kMaxCache; ++i) d.cache.want(forged::node_id(0xd0, i), d.now);
  for (std::uint32_t i = 0; i < kMaxPerSource; ++i)
    forged::announce(d, forged::kNodeAt, forged::node_id(0xc0, i), {"127.0.0.2:" + std::to_string(6000 + i)});
  const NodeId last = forged::node_id(0xd0, static_cast<std::uint32_t>(kMaxCache - 1));
  forged::announce(d, forged::kNodeAt, last, {"127.0.0.2:6999"});
  EXPECT_EQ(d.held(last), std::vector<std::string>{"127.0.0.2:6999"});

  const NodeId past = forged::node_id(0xd1, 1);
  d.cache.want(past, d.now);
  forged::announce(d, forged::kNodeAt, past, {"127.0.0.2:7000"});
  EXPECT_TRUE(d.held(past).empty());
  d.now = wanted_at + kWantedFor - std::chrono::nanoseconds(1);
  d.cache.want(past, d.now);
  forged::announce(d, forged::kNodeAt, past, {"127.0.0.2:7000"});
  EXPECT_TRUE(d.held(past).empty()) << "the others are still wanted";
  d.now = wanted_at + kWantedFor;
  d.cache.want(past, d.now);
  forged::announce(d, forged::kNodeAt, past, {"127.0.0.2:7000"});
  EXPECT_EQ(d.held(past), std::vector<std::string>{"127.0.0.2:7000"});
}

}  // namespace
}  // namespace qel::net::mdns
