#include <gtest/gtest.h>

#include <map>
#include <string>

#include "cli/core/node_labels.hpp"

namespace qel::cli {
namespace {

struct Member {
  std::uint32_t count = 0;
  bool flag = false;
};

TEST(SubnetMemberClasses, ClassesByKeyOrderSelfFreshnessAndTraffic) {
  const std::uint64_t now = 1'000'000, window = 30'000;
  const std::map<std::string, Member> members{
      {"a-self", {0, true}},        // this node, never seen: still 0
      {"b-busy", {5, false}},       // traffic of its own: 1 whatever its times
      {"c-edge", {0, false}},       // seen exactly a window ago: fresh
      {"d-late", {0, false}},       // one millisecond more: stale
      {"e-never", {0, false}},      // never seen
      {"f-flag", {3, true}},        // the flag alone makes it judged by time
      {"g-future", {0, false}},     // seen "after" now: time since is 0
  };
  const std::map<std::string, std::uint64_t> seen{
      {"b-busy", 0}, {"c-edge", now - window}, {"d-late", now - window - 1},
      {"f-flag", now - 10}, {"g-future", now + 5'000}};
  auto rows = subnet_member_classes(members, "a-self", seen, now, window,
                                    [](const Member& m) { return m.count == 0 || m.flag; });
  ASSERT_EQ(rows.size(), members.size());
  const std::map<std::string, int> want{{"a-self", 0}, {"b-busy", 1}, {"c-edge", 0}, {"d-late", 2},
                                        {"e-never", 2}, {"f-flag", 0}, {"g-future", 0}};
  std::string last;
  for (const auto& r : rows) {
    EXPECT_LT(last, r.key);
    last = r.key;
    EXPECT_EQ(r.member_class, want.at(r.key)) << r.key;
    EXPECT_EQ(r.record.count, members.at(r.key).count);
  }
  // A busy member that is also this node is this node.
  EXPECT_EQ(member_class(true, false, std::nullopt, now, window), 0);
}

store::RosterEntry row(const std::string& subnet, const std::string& key, const std::string& label) {
  store::RosterEntry e;
  e.subnet = subnet;
  e.pubkey_hex = key;
  e.label = label;
  return e;
}

TEST(NodeNameCandidates, OneLiveCandidatePerNodeWithItsKeyPrefix) {
  const std::string a = "0A1B2C3D" + std::string(56, 'e'), b = "ffeeddcc" + std::string(56, '0'),
                    c = std::string(64, '9');
  store::RosterStore roster;
  roster.members = {row("lab", a, "desk"), row("work", a, "desk-2"), row("lab", b, "laptop"), row("lab", c, "old")};
  roster.tombstone("lab", c, "1");
  const std::vector<NodeNameCandidate> want{{"desk", "0a1b2c3d"}, {"laptop", "ffeeddcc"}};
  EXPECT_EQ(node_name_candidates(roster), want);
  // A node tombstoned in one subnet but live in another is still known.
  roster.members.push_back(row("work", c, "old-work"));
  EXPECT_EQ(node_name_candidates(roster).back(), (NodeNameCandidate{"old-work", "99999999"}));
  EXPECT_TRUE(node_name_candidates(store::RosterStore{}).empty());
}

}  // namespace
}  // namespace qel::cli
