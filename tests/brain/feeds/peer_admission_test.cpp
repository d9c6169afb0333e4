// Each item a peer's feed brings is scoped to one of this node's subnets and its sender
// checked against that subnet's roster before it is merged; the codes say which test
// settled it.
#include "brain/feeds/peer_admission.hpp"

#include <gtest/gtest.h>

#include "proto/json_codec.hpp"
#include "store/perch/perch.hpp"
#include "support/temp_home.hpp"

namespace qel::brain {
namespace {

// The sender `Peers` puts on every roster it builds; `kStranger` is on none, so the two differ
// only in membership.
const std::string kPeer(64, 'b');
const std::string kStranger(64, 'c');

// The default hash makes two calls with the same token and minter yield equal records. Passing
// another hash keeps the token but changes the content, which is how a conflict is produced.
store::SealRecord seal(std::string token, std::string minter, std::string hash = std::string(64, '1')) {
  return {std::move(token), std::move(hash), std::move(minter), 7, "totp", std::nullopt};
}
// The record travels as a JSON value, so admission has to read it back before it can scope it. The
// overload chosen by record type decides the wire variant.
wire::SealWireRecord wire_of(const store::SealRecord& r) {
  return {wire::seal_wire::Seal{proto::json::to_json_value(r)}};
}
wire::SealWireRecord wire_of(const store::EnrollmentRecord& r) {
  return {wire::seal_wire::SealEnrollment{proto::json::to_json_value(r)}};
}

// The node holds "ops" and "lab" only, while the roster also lists the peer under "side". A
// refusal for "side" can therefore come only from the subnet test, not from membership.
struct Peers {
  std::vector<std::string> subnets{"ops", "lab"};
  store::RosterStore roster;
  Peers() {
    roster.record_member("ops", kPeer, "b", "", std::nullopt, "1", 1);
    roster.record_member("lab", kPeer, "b", "", std::nullopt, "1", 1);
    roster.record_member("side", kPeer, "b", "", std::nullopt, "1", 1);
  }
};

// In each expected pair the first number is 0 for a seal or 1 for an enrollment that reached the
// merge, 2 for a subnet not held, 3 for a sender not on the roster and 4 where no subnet could be
// read. The second is the merge result: 0 new, 1 already there, 2 conflicting.
TEST(PeerAdmission, SealRecordsAreScopedCheckedAndCompared) {
  Peers p;
  store::SealStore seals;
  store::EnrollStore enrollments;
  PeerBatch batch{p.subnets, p.roster, kPeer, &seals, &enrollments, nullptr};
  PeerBatch stranger{p.subnets, p.roster, kStranger, &seals, &enrollments, nullptr};
  const store::EnrollmentRecord enrolled{"30aa", "bbbbbbbb", "ops", 9, "hello-kcm-rs256"};
  // Same key as `enrolled` with only the time moved from 9 to 10, enough for the merge to call it
  // a conflict.
  auto conflicting = enrolled;
  conflicting.enrolled_at = 10;

  struct Case {
    const char* what;
    const PeerBatch* batch;
    wire::SealWireRecord rec;
    SealAdmission want;
  };
  // Order matters: all cases share the two stores, so a repeat or a conflict counts as one only
  // after the case that first stored its key.
  const std::vector<Case> cases = {
      {"new seal", &batch, wire_of(seal("aaaaaaaaaa", "ops:alpha@aaaaaaaa")), {0, 0}},
      {"the same seal again", &batch, wire_of(seal("aaaaaaaaaa", "ops:alpha@aaaaaaaa")), {0, 1}},
      {"another seal under that token", &batch, wire_of(seal("aaaaaaaaaa", "ops:alpha@aaaaaaaa", std::string(64, '2'))),
       {0, 2}},
      {"minter naming a subnet but no node", &batch, wire_of(seal("aaaaaaaaag", "lab:alpha")), {0, 0}},
      {"minter without a subnet, sender in every subnet", &batch, wire_of(seal("aaaaaaaaab", "alpha@aaaaaaaa")), {4, 0}},
      {"record that does not read", &batch, {wire::seal_wire::Seal{proto::json::JsonValue(7)}}, {4, 0}},
      {"subnet this node does not hold", &batch, wire_of(seal("aaaaaaaaac", "side:alpha@aaaaaaaa")), {2, 0}},
      {"subnet not held, stranger: no roster lookup", &stranger, wire_of(seal("aaaaaaaaac", "side:alpha@aaaaaaaa")),
       {2, 0}},
      {"sender not a member", &stranger, wire_of(seal("aaaaaaaaad", "ops:alpha@aaaaaaaa")), {3, 0}},
      {"new enrollment", &batch, wire_of(enrolled), {1, 0}},
      {"the same enrollment", &batch, wire_of(enrolled), {1, 1}},
      {"a different enrollment of that key", &batch, wire_of(conflicting), {1, 2}},
      {"enrollment without a subnet", &batch, wire_of(store::EnrollmentRecord{"30ab", "bbbbbbbb", "", 9, "k"}), {4, 0}},
      {"enrollment from a stranger", &stranger, wire_of(store::EnrollmentRecord{"30ac", "cccc", "lab", 9, "k"}),
       {3, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(admit_seal_wire_record(*c.batch, c.rec), c.want) << c.what;
  // Only tokens ending in "aa" and "ag" were stored. This asserts rather than expects because the
  // next line indexes the vector.
  ASSERT_EQ(seals.records.size(), 2u);
  // The conflicting seal carried a hash of '2's; the first one stored stays.
  EXPECT_EQ(seals.records[0].content_hash, std::string(64, '1'));
  ASSERT_EQ(enrollments.records.size(), 1u);
  EXPECT_EQ(enrollments.records[0], enrolled);

  // A node with no subnets holds none of them.
  const std::vector<std::string> none;
  // The peer is on the "ops" roster, so the 2 below shows that an empty subnet list refuses rather
  // than admits everything.
  PeerBatch bare{none, p.roster, kPeer, &seals, &enrollments, nullptr};
  EXPECT_EQ(admit_seal_wire_record(bare, wire_of(seal("aaaaaaaaae", "ops:alpha@aaaaaaaa"))), (SealAdmission{2, 0}));
}

// Merge results are numbered differently here than for seals: 0 is a new row, 1 a known row that
// gained something, 2 a known row with nothing new.
TEST(PeerAdmission, NotificationRowsMergeOrSayWhyNot) {
  // Declared before the database so that it is destroyed after it.
  test::TempHome home;
  auto db = store::notif_store::open_db();
  ASSERT_TRUE(db) << db.error().text();
  Peers p;
  PeerBatch batch{p.subnets, p.roster, kPeer, nullptr, nullptr, &*db};
  PeerBatch stranger{p.subnets, p.roster, kStranger, nullptr, nullptr, &*db};
  auto row = [](std::string id, std::string subnet) {
    store::NotifRow r;
    r.notif_id = std::move(id);
    r.subnet = std::move(subnet);
    r.kind = "agent";
    r.from_id = "x";
    r.body = "b";
    return r;
  };
  // Shared by every call below, so it shows which outcomes write to it: refusals and successful
  // merges leave it empty.
  std::string last;
  EXPECT_EQ(admit_peer_notif_row(batch, row("n:1", "ops"), last), 0);
  EXPECT_EQ(admit_peer_notif_row(batch, row("n:1", "ops"), last), 2);
  // Same id as the stored row, but with a reader the stored one lacks, so the merge has something
  // to add.
  auto seen = row("n:1", "ops");
  seen.seen = {"alpha"};
  EXPECT_EQ(admit_peer_notif_row(batch, seen, last), 1);
  EXPECT_EQ(admit_peer_notif_row(batch, row("n:2", "side"), last), kNotifOtherSubnet);
  EXPECT_EQ(admit_peer_notif_row(stranger, row("n:3", "ops"), last), kNotifNotMember);
  EXPECT_EQ(last, "");

  // Two failed merges leave only the second's text.
  ASSERT_TRUE(store::exec(db->conn, "DROP TABLE notifs"));
  // Both subnets are held and the peer is on both rosters, so these rows pass the earlier tests
  // and fail only at the missing table.
  EXPECT_EQ(admit_peer_notif_row(batch, row("n:4", "ops"), last), kNotifMergeFailed);
  EXPECT_EQ(admit_peer_notif_row(batch, row("n:5", "lab"), last), kNotifMergeFailed);
  // `rfind` from position 0 is a prefix test: the text must start with n:5, so the second failure
  // replaced the first's text instead of being appended.
  EXPECT_EQ(last.rfind("notif join n:5: ", 0), 0u) << last;
}

// The span is passed by reference and moves past the returned element: 1 and 3 are skipped, 4 is
// returned and {6, 7} remain. After 6, the last call drops 7 too, so a search that finds nothing
// still empties the span.
TEST(PeerAdmission, NextChangedFlipConsumesWhatItSkips) {
  const std::vector<int> flips{1, 3, 4, 6, 7};
  std::span<const int> rest(flips);
  const std::function<bool(const int&)> even = [](const int& v) { return v % 2 == 0; };
  EXPECT_EQ(next_changed_flip(rest, even), 4);
  EXPECT_EQ(rest.size(), 2u);
  EXPECT_EQ(next_changed_flip(rest, even), 6);
  EXPECT_EQ(next_changed_flip(rest, even), std::nullopt);
  EXPECT_TRUE(rest.empty());
}

}  // namespace
}  // namespace qel::brain
