// A peer's seals and enrollments: which are taken, which dropped, and what a merge may
// never change; then one subnet's records pushed from one home and merged into another.
#include "brain/feeds/seal_feed.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "brain/pump/seal_push_job.hpp"
#include "proto/json_codec.hpp"
#include "store/perch/perch.hpp"
#include "store/trust/roster.hpp"
#include "store/trust/subnet.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace qel::brain::feeds {
namespace {

const std::string kPeer(64, 'b');
const std::string kStranger(64, 'c');

store::SealRecord seal(std::string token, std::string minter, std::string hash = std::string(64, '1')) {
  return {std::move(token), std::move(hash), std::move(minter), 7, "totp", std::nullopt};
}
store::EnrollmentRecord enrollment(std::string subnet, std::string key = "30aa", std::uint64_t at = 9) {
  return {std::move(key), "bbbbbbbb", std::move(subnet), at, "hello-kcm-rs256"};
}
wire::SealWireRecord wire_of(const store::SealRecord& r) {
  return {wire::seal_wire::Seal{proto::json::to_json_value(r)}};
}
wire::SealWireRecord wire_of(const store::EnrollmentRecord& r) {
  return {wire::seal_wire::SealEnrollment{proto::json::to_json_value(r)}};
}

// This node holds "ops" and "lab"; the roster lists the peer in ops only.
MembershipView peers() {
  MembershipView p;
  p.subnets = {"ops", "lab"};
  p.roster.record_member("ops", kPeer, "b", "", std::nullopt, "1", 1);
  p.roster.record_member("side", kPeer, "b", "", std::nullopt, "1", 1);
  return p;
}

TEST(SealFeed, TakesOnlyWhatAMemberPeerMaySpeakFor) {
  struct Case {
    const char* what;
    wire::SealWireRecord rec;
    std::string peer;
    bool applied;
  };
  const std::vector<Case> cases = {
      {"seal of a shared subnet", wire_of(seal("aaaaaaaaaa", "ops:alpha@aaaaaaaa")), kPeer, true},
      {"from a node the roster does not list", wire_of(seal("aaaaaaaaab", "ops:alpha@aaaaaaaa")), kStranger, false},
      {"subnet this node does not hold", wire_of(seal("aaaaaaaaac", "side:alpha@aaaaaaaa")), kPeer, false},
      {"subnet the peer is not in", wire_of(seal("aaaaaaaaad", "lab:alpha@aaaaaaaa")), kPeer, false},
      {"minter not fully qualified", wire_of(seal("aaaaaaaaae", "alpha@aaaaaaaa")), kPeer, false},
      {"minter not an address", wire_of(seal("aaaaaaaaaf", "ops:not an id@x")), kPeer, false},
      {"record that does not read", {wire::seal_wire::Seal{proto::json::JsonValue(7)}}, kPeer, false},
      {"enrollment of a shared subnet", wire_of(enrollment("ops")), kPeer, true},
      {"enrollment without subnet", wire_of(enrollment("")), kPeer, false},
      {"enrollment of a subnet the peer is not in", wire_of(enrollment("lab")), kPeer, false},
  };
  for (const auto& c : cases) {
    store::SealStore seals;
    store::EnrollStore enr;
    auto m = merge_seal_records({c.rec}, c.peer, peers(), seals, enr);
    EXPECT_EQ(m.applied, c.applied ? 1u : 0u) << c.what;
    EXPECT_EQ(m.dropped, c.applied ? 0u : 1u) << c.what;
    EXPECT_EQ(seals.records.size() + enr.records.size(), c.applied ? 1u : 0u) << c.what;
    EXPECT_EQ(m.new_seal || m.new_enrollment, c.applied) << c.what;
  }
}

TEST(SealFeed, NothingStoredIsReplaced) {
  const auto mine = seal("aaaaaaaaaa", "ops:alpha@aaaaaaaa");
  store::SealStore seals{{mine}};
  store::EnrollStore enr{{enrollment("ops")}};
  // Same token, other content; the same enrollment; one that conflicts with it.
  auto m = merge_seal_records({wire_of(seal("aaaaaaaaaa", "ops:alpha@aaaaaaaa", std::string(64, '2'))),
                               wire_of(enrollment("ops")), wire_of(enrollment("ops", "30bb")),
                               wire_of(enrollment("ops", "30aa", 10))},
                              kPeer, peers(), seals, enr);
  EXPECT_EQ(m.applied, 4u);
  EXPECT_FALSE(m.new_seal);
  EXPECT_FALSE(m.new_enrollment);
  EXPECT_EQ(seals, (store::SealStore{{mine}}));
  EXPECT_EQ(enr, (store::EnrollStore{{enrollment("ops")}}));
  // Another subnet of the same node is a pair of its own.
  EXPECT_EQ(merge_enrollment(enr, enrollment("lab")), EnrollMerge::Added);
  EXPECT_EQ(enr.records.size(), 2u);
}

TEST(SealFeed, OneSubnetsRecordsTravelFromOneHomeToAnother) {
  // The sender's home: seals of ops and of lab, one ops enrollment.
  std::string payload;
  {
    test::TempHome a;
    store::SealStore s{{seal("aaaaaaaaaa", "ops:alpha@aaaaaaaa"), seal("bbbbbbbbbb", "lab:alpha@aaaaaaaa"),
                        seal("cccccccccc", "ops:gamma@aaaaaaaa")}};
    ASSERT_TRUE(store::seal::save_store(s));
    ASSERT_TRUE(store::enroll::save(store::EnrollStore{{enrollment("ops")}}));
    auto r = pump::push_subnet_seals("ops", [&](std::string_view p) -> qel::Result<void, std::string> {
      payload = p;
      return {};
    });
    ASSERT_TRUE(r) << r.error();
    // A subnet with nothing to say sends nothing.
    bool sent = false;
    ASSERT_TRUE(pump::push_subnet_seals("none", [&](std::string_view) -> qel::Result<void, std::string> {
      sent = true;
      return {};
    }));
    EXPECT_FALSE(sent);
  }
  wire::ndjson::SealWireRecordDecoder lines;
  auto records = lines.decode(payload);
  ASSERT_EQ(records.size(), 3u) << payload;

  // The receiver's home holds ops and knows the sender in it.
  test::TempHome b;
  store::SubnetRecord ops;
  ops.name = "ops";
  ops.seed_hex = std::string(64, '5');
  ops.created = "1";
  ASSERT_TRUE(store::subnet::save_store(store::SubnetStore{{ops}}));
  ASSERT_TRUE(store::roster::modify([](store::RosterStore& r) {
    r.record_member("ops", kPeer, "b", "", std::nullopt, "1", 1);
    return true;
  }));
  auto m = apply_seal_batch(records, kPeer, load_membership_view());
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->applied, 3u);
  auto got = store::seal::load_store();
  ASSERT_EQ(got.records.size(), 2u);
  EXPECT_EQ(got.records[0].token, "aaaaaaaaaa");
  EXPECT_EQ(got.records[1].token, "cccccccccc");
  EXPECT_EQ(store::enroll::load(), (store::EnrollStore{{enrollment("ops")}}));

  // A store that is there but does not read is left as it is, and the batch fails.
  b.write("identity/trust/seals.json", "{not json");
  auto broken = apply_seal_batch(records, kPeer, load_membership_view());
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().rfind("seal store load: ", 0), 0u) << broken.error();
  EXPECT_EQ(test::slurp(store::perch::seals_path()), "{not json");
}

}  // namespace
}  // namespace qel::brain::feeds
