// A prune's tombstone is this node's alone: it hides the key here, is handed to no peer,
// gives way to a removal a peer brings, and a pairing that lifts it leaves no admission
// behind for the other members, who never held a removal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proto/identity.hpp"
#include "proto/json.hpp"
#include "proto/json_codec.hpp"
#include "store/trust/roster.hpp"
#include "store/trust/subnet_records.hpp"
#include "support/temp_home.hpp"

namespace pruned_here_test {

using namespace qel::store;
namespace json = qel::proto::json;

const std::string kB = std::string(64, 'b');
const std::string kC = std::string(64, 'c');

RosterEntry row(std::string key) { return RosterEntry{std::move(key), "lab", "n", "m", std::nullopt, "100", 1}; }

// The roster after `qel subnet prune` of B: B's row stays, covered by a tombstone of
// this node's own.
RosterStore pruned_b() {
  RosterStore s;
  s.upsert_member(row(kB));
  s.upsert_member(row(kC));
  s.tombstone("lab", kB, "200");
  s.tombstones.back().local = true;
  return s;
}

TEST(PrunedHere, HidesTheKeyHereAndIsOfferedToNoPeer) {
  auto s = pruned_b();
  EXPECT_TRUE(s.is_tombstoned("lab", kB));
  EXPECT_FALSE(s.member_index("lab", kB).has_value());
  EXPECT_FALSE(s.shut_out_at("lab", kB, 1)) << "a prune shuts no pairing out";
  const auto offered = s.for_subnet("lab");
  EXPECT_EQ(offered.members.size(), 2u);
  EXPECT_TRUE(offered.tombstones.empty());
  // A removal made here stays on offer beside it.
  s.revoke("lab", kC, "300", 1);
  const auto after = s.for_subnet("lab");
  ASSERT_EQ(after.tombstones.size(), 1u);
  EXPECT_EQ(after.tombstones[0].pubkey_hex, kC);
  // And a revoke of the pruned key is a removal to hand on.
  s.revoke("lab", kB, "150", 1);
  EXPECT_EQ(s.for_subnet("lab").tombstones.size(), 2u);
  for (const auto& t : s.tombstones) EXPECT_FALSE(t.local) << t.pubkey_hex;
}

// A peer's removal of the same key, stamped before or after the prune, or at the same
// second: it takes the prune's place, so this node holds it under the maker's epoch and
// hands it on.
TEST(PrunedHere, GivesWayToAPeersRemovalOfTheKey) {
  for (const char* stamp : {"100", "200", "300"}) {
    SCOPED_TRACE(stamp);
    auto s = pruned_b();
    s.merge_rows({}, {Tombstone{kB, "lab", stamp, 4}}, {});
    ASSERT_EQ(s.tombstones.size(), 1u);
    EXPECT_EQ(s.tombstones[0], (Tombstone{kB, "lab", stamp, 4}));
    EXPECT_TRUE(s.shut_out_at("lab", kB, 4));
    EXPECT_EQ(s.for_subnet("lab").tombstones.size(), 1u);
  }
}

TEST(PrunedHere, APairingThatLiftsItLeavesNoAdmissionToHandOn) {
  const auto me = qel::proto::identity::generate_keypair();
  auto s = pruned_b();
  EXPECT_TRUE(s.readmit("lab", kB, "300", 1, me));
  EXPECT_FALSE(s.is_tombstoned("lab", kB));
  EXPECT_TRUE(s.readmissions.empty());
  // A removal a member made is still outranked by a signed admission.
  s.revoke("lab", kC, "300", 1);
  EXPECT_TRUE(s.readmit("lab", kC, "400", 2, me));
  EXPECT_EQ(s.readmissions.size(), 1u);
}

// The mark is kept in this node's file, and a file without it reads as a removal to
// hand on, as the earlier build wrote it.
TEST(PrunedHere, TheMarkIsKeptInTheFileAndAbsentReadsAsNone) {
  qel::test::TempDir tmp("qel-pruned");
  ASSERT_TRUE(tmp.made());
  const auto path = tmp.path() / "roster.json";
  ASSERT_TRUE(roster::save_at(path, pruned_b()));
  const auto back = roster::read_at(path);
  EXPECT_EQ(back, pruned_b());
  ASSERT_EQ(back.tombstones.size(), 1u);
  EXPECT_TRUE(back.tombstones[0].local);

  auto earlier = json::parse_record<Tombstone>(R"({"pubkey_hex":")" + kB + R"(","subnet":"lab","stamp":"200"})");
  ASSERT_TRUE(earlier);
  EXPECT_FALSE(earlier->local);
  const auto written = json::to_compact_record(Tombstone{kB, "lab", "200", 3});
  EXPECT_EQ(written.find("local"), std::string::npos) << written;
}

}  // namespace pruned_here_test
