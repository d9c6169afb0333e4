// The membership proof's callbacks over a temporary state home's roster and subnet
// store: the seeds offered per connection, the rows offered and merged, the verdicts,
// the seed adoptions with their guards, the admin rule, and concurrent catch-ups.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "daemon/mesh/membership.hpp"
#include "platform/clock.hpp"
#include "platform/decimal.hpp"
#include "proto/identity.hpp"
#include "store/perch/perch.hpp"
#include "store/trust/roster.hpp"
#include "store/trust/subnet.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

namespace {

namespace mesh = qel::daemon::mesh;
namespace json = qel::proto::json;
using qel::store::RosterEntry;
using qel::store::RosterStore;
using qel::store::SubnetRecord;
using qel::store::SubnetStore;
using qel::store::Tombstone;

const std::string kSelf = std::string(64, 'a');
const std::string kPeer = std::string(64, 'b');
const std::string kOther = std::string(64, 'c');
const std::string kGone = std::string(64, 'e');

std::string hex_of(std::uint8_t fill) {
  qel::store::Seed s{};
  s.fill(fill);
  return qel::store::subnet::seed_hex(s);
}
std::vector<std::uint8_t> bytes_of(std::uint8_t fill, std::size_t n = 20) { return std::vector<std::uint8_t>(n, fill); }
qel::net::SeedBytes seed_of(std::uint8_t fill) {
  qel::net::SeedBytes s{};
  s.fill(fill);
  return s;
}

SubnetRecord subnet(std::string name, std::uint8_t seed, std::uint64_t epoch,
                    std::optional<std::uint8_t> prev = std::nullopt, std::optional<std::uint8_t> admin = std::nullopt) {
  SubnetRecord r;
  r.name = std::move(name);
  r.seed_hex = hex_of(seed);
  r.epoch = epoch;
  if (prev) r.prev_seed_hex = hex_of(*prev);
  if (admin) r.admin_seed_hex = hex_of(*admin);
  r.created = "1";
  return r;
}

RosterEntry row(std::string subnet, std::string key, std::uint64_t lease, std::string label = "box") {
  return RosterEntry{std::move(key), std::move(subnet), std::move(label), "m", std::nullopt, "100", lease};
}

json::JsonValue addr_of(const std::string& id) {
  return json::JsonValue(nlohmann::ordered_json{{"id", id}, {"addrs", {{{"Ip", "127.0.0.1:4000"}}}}});
}

class Membership : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(home_.made()); }

  void save_subnets(std::vector<SubnetRecord> records) {
    ASSERT_TRUE(qel::store::subnet::save_store(SubnetStore{std::move(records)}));
  }
  void save_roster(RosterStore r) { ASSERT_TRUE(qel::store::roster::save(r)); }
  const SubnetRecord& stored(const std::string& name) {
    store_ = qel::store::subnet::load_store();
    auto* r = qel::store::subnet::find_record(store_, name);
    EXPECT_NE(r, nullptr) << name;
    static const SubnetRecord none;
    return r ? *r : none;
  }

  qel::test::TempHome home_{"qel-mesh"};
  qel::net::ProofContext ctx_ = mesh::proof_context(kSelf);
  SubnetStore store_;
};

TEST_F(Membership, SeedSourceOffersEveryDecodableSubnetWithItsPreviousAndAdminSeeds) {
  auto upper = subnet("upper", 4, 2);
  for (auto& c : upper.seed_hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto bad = subnet("bad", 5, 1);
  bad.seed_hex = "zz";
  auto short_prev = subnet("shortprev", 6, 3);
  short_prev.prev_seed_hex = "abcd";
  save_subnets({subnet("ops", 1, 6, 2, 3), subnet("fresh", 7, 0, 8), bad, upper, short_prev});

  struct Want {
    std::string name;
    std::uint8_t seed;
    std::uint64_t epoch;
    std::optional<std::uint8_t> prev;
    std::optional<std::uint8_t> admin;
  };
  // The bad seed is left out; a previous seed needs an epoch above 0 and 40 digits.
  const std::vector<Want> want = {{"ops", 1, 6, 2, 3},
                                  {"fresh", 7, 0, std::nullopt, std::nullopt},
                                  {"upper", 4, 2, std::nullopt, std::nullopt},
                                  {"shortprev", 6, 3, std::nullopt, std::nullopt}};
  for (auto seeds : {mesh::load_subnet_seeds(), mesh::seed_source()()}) {
    ASSERT_EQ(seeds.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      SCOPED_TRACE(want[i].name);
      EXPECT_EQ(seeds[i].name, want[i].name);
      EXPECT_EQ(seeds[i].seed, seed_of(want[i].seed));
      EXPECT_EQ(seeds[i].epoch, want[i].epoch);
      ASSERT_EQ(seeds[i].prev_seed.has_value(), want[i].prev.has_value());
      if (want[i].prev) {
        EXPECT_EQ(seeds[i].prev_seed->seed, seed_of(*want[i].prev));
        EXPECT_EQ(seeds[i].prev_seed->epoch, want[i].epoch - 1);
      }
      ASSERT_EQ(seeds[i].admin_seed.has_value(), want[i].admin.has_value());
      if (want[i].admin) {
        EXPECT_EQ(*seeds[i].admin_seed, seed_of(*want[i].admin));
      }
    }
  }
  // Read afresh at every call.
  save_subnets({subnet("later", 9, 1)});
  auto again = mesh::seed_source()();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].name, "later");
}

TEST_F(Membership, RosterOfferRecordsOwnRowsThenOffersTheNamedSubnetsOnly) {
  qel::test::put(qel::store::perch::epoch_path(), " 41\n");
  save_subnets({subnet("ops", 1, 1), subnet("dev", 2, 1)});
  RosterStore r;
  r.members = {row("ops", kPeer, 3), row("lab", kOther, 1), row("ops", kSelf, 99, "stale")};
  r.tombstones = {Tombstone{kOther, "ops", "7"}, Tombstone{kPeer, "lab", "8"}};
  save_roster(r);

  const auto before = qel::platform::clock::now_secs();
  auto offer = ctx_.roster_offer({"ops", "dev"}, addr_of(kSelf));

  // Own rows carry every field anew. They say something new, so their lease goes past
  // the 99 a peer may still hold for this node, and the epoch counter follows.
  auto saved = qel::store::roster::load();
  for (const std::string sub : {"ops", "dev"}) {
    SCOPED_TRACE(sub);
    const RosterEntry* own = saved.find_member(sub, kSelf);
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(own->lease_epoch, 100u);
    EXPECT_NE(own->label, "stale");
    EXPECT_EQ(own->machine_id, mesh::machine_id());
    ASSERT_TRUE(own->address);
    EXPECT_EQ(*own->address, addr_of(kSelf));
    auto seen = qel::platform::parse_u64_decimal(own->last_seen);
    ASSERT_TRUE(seen) << own->last_seen;
    EXPECT_GE(*seen, before);
  }
  EXPECT_EQ(saved.find_member("lab", kSelf), nullptr);

  std::vector<std::pair<std::string, std::string>> members, stones;
  for (auto& m : offer.members) members.emplace_back(m.subnet, m.pubkey_hex);
  for (auto& t : offer.tombstones) stones.emplace_back(t.subnet, t.pubkey_hex);
  EXPECT_EQ(members, (std::vector<std::pair<std::string, std::string>>{{"dev", kSelf}, {"ops", kPeer}, {"ops", kSelf}}));
  EXPECT_EQ(stones, (std::vector<std::pair<std::string, std::string>>{{"ops", kOther}}));

  EXPECT_EQ(mesh::epoch_counter(), 100u);

  // The same advertisement again keeps its lease; a changed one goes one higher.
  (void)ctx_.roster_offer({"ops", "dev"}, addr_of(kSelf));
  EXPECT_EQ(qel::store::roster::load().find_member("ops", kSelf)->lease_epoch, 100u);
  EXPECT_EQ(mesh::epoch_counter(), 100u);

  // A null own address makes rows without one; no subnet named offers nothing.
  auto bare = ctx_.roster_offer({"dev"}, json::JsonValue());
  ASSERT_EQ(bare.members.size(), 1u);
  EXPECT_FALSE(bare.members[0].address);
  EXPECT_EQ(bare.members[0].lease_epoch, 101u);
  EXPECT_EQ(mesh::epoch_counter(), 101u);
  EXPECT_TRUE(ctx_.roster_offer({}, addr_of(kSelf)).members.empty());
}

// Every tombstone but the peer's own: only another member removes a node.
TEST_F(Membership, RosterMergeTakesHigherLeasesAndEveryTombstoneOfAnotherNode) {
  save_subnets({subnet("ops", 1, 1), subnet("dev", 2, 1), subnet("lab", 3, 1)});
  RosterStore r;
  r.members = {row("ops", kPeer, 5, "old"), row("ops", kOther, 5, "keep")};
  r.tombstones = {Tombstone{kOther, "lab", "1"}};
  save_roster(r);

  qel::net::RosterPayload in;
  in.members = {row("ops", kPeer, 6, "newer"), row("ops", kOther, 4, "older"), row("dev", kPeer, 0, "added")};
  in.tombstones = {Tombstone{kGone, "lab", "9"}, Tombstone{kOther, "lab", "2"}, Tombstone{kPeer, "dev", "9"}};
  ctx_.roster_merge(kPeer, in);

  auto saved = qel::store::roster::load();
  const std::vector<std::tuple<std::string, std::string, std::string>> want = {
      {"ops", kPeer, "newer"}, {"ops", kOther, "keep"}, {"dev", kPeer, "added"}};
  ASSERT_EQ(saved.members.size(), want.size());
  for (auto& [sub, key, label] : want) {
    auto* m = saved.find_member(sub, key);
    ASSERT_NE(m, nullptr) << sub;
    EXPECT_EQ(m->label, label);
  }
  EXPECT_TRUE(saved.is_tombstoned("lab", kGone));
  EXPECT_TRUE(saved.is_tombstoned("lab", kOther));
  EXPECT_FALSE(saved.is_tombstoned("dev", kPeer));
  EXPECT_EQ(saved.tombstones.size(), 2u);
}

// A connection proved a subnet that this node left before the catch-up wrote: neither
// this node's own rows nor what the peer sent bring the subnet back into the roster.
TEST_F(Membership, ACatchUpAfterALeaveBringsBackNoRowOfTheSubnetLeft) {
  using qel::store::Readmission;
  save_subnets({subnet("ops", 1, 1)});
  save_roster(RosterStore{{row("ops", kPeer, 1)}, {}});
  qel::net::RosterPayload in;
  in.members = {row("lab", kPeer, 2), row("lab", kOther, 2), row("ops", kOther, 2)};
  in.tombstones = {Tombstone{kGone, "lab", "9"}, Tombstone{kGone, "ops", "9"}};
  in.readmissions = {Readmission{kOther, "lab", "10"}};
  ctx_.roster_merge(kPeer, in);
  (void)ctx_.roster_offer({"lab", "ops"}, addr_of(kSelf));

  auto saved = qel::store::roster::load();
  for (const auto& m : saved.members) EXPECT_NE(m.subnet, "lab") << m.pubkey_hex;
  for (const auto& t : saved.tombstones) EXPECT_NE(t.subnet, "lab") << t.pubkey_hex;
  EXPECT_TRUE(saved.readmissions.empty());
  EXPECT_TRUE(saved.find_member("ops", kOther));
  EXPECT_TRUE(saved.find_member("ops", kSelf));
  EXPECT_TRUE(saved.is_tombstoned("ops", kGone));
}

// A member's signed word that a node was let back in, under a seed newer than its
// removal, lifts the tombstones stamped before it; the node's own word on itself, an
// unsigned word, and one under the removal's own seed do nothing. A removal taken is
// dated by the seed held here. This node, let back in, drops whatever shut-out it noted,
// and is asked afresh when shut out again after that.
TEST_F(Membership, ARosterMergeTakesAnotherMembersReadmission) {
  using qel::store::Readmission;
  namespace id = qel::proto::identity;
  const auto admitter = id::generate_keypair();
  const auto by = id::to_hex(admitter.public_key());
  const std::string kLate = std::string(64, 'f'), kNew = std::string(64, '9');
  // A readmission as `signer` makes it when it pairs the node under `epoch`.
  auto signed_back = [](const std::string& node, const std::string& stamp, std::uint64_t epoch,
                        const id::KeyPair& signer) {
    RosterStore scratch{{}, {Tombstone{node, "lab", "1", 1}}};
    EXPECT_TRUE(scratch.readmit("lab", node, stamp, epoch, signer));
    return scratch.readmissions.at(0);
  };
  save_subnets({subnet("lab", 1, 2)});
  save_roster(RosterStore{{row("lab", kOther, 1), row("lab", kSelf, 1), row("lab", by, 1)},
                          {Tombstone{kOther, "lab", "100", 1}, Tombstone{kPeer, "lab", "100"},
                           Tombstone{kSelf, "lab", "500"}, Tombstone{kLate, "lab", "100", 2},
                           Tombstone{kGone, "lab", "100"}}});
  qel::net::RosterPayload in;
  in.readmissions = {signed_back(kOther, "150", 2, admitter), signed_back(kPeer, "150", 2, admitter),
                     signed_back(kSelf, "200", 2, admitter), signed_back(kLate, "150", 2, admitter),
                     Readmission{kGone, "lab", "150"}};
  in.tombstones = {Tombstone{kNew, "lab", "120"}};
  ctx_.roster_merge(kPeer, in);
  auto saved = qel::store::roster::load();
  EXPECT_FALSE(saved.is_tombstoned("lab", kOther));
  EXPECT_TRUE(saved.is_tombstoned("lab", kPeer));  // its own word
  EXPECT_FALSE(saved.is_tombstoned("lab", kSelf));  // whatever the stamps
  EXPECT_TRUE(saved.is_tombstoned("lab", kLate));   // made under the removal's seed
  EXPECT_TRUE(saved.is_tombstoned("lab", kGone));   // signed by nobody
  EXPECT_TRUE(saved.shut_out_at("lab", kNew, 2));
  EXPECT_TRUE(mesh::readmission_learned_from_peer("lab", kOther));
  EXPECT_EQ(mesh::held_readmissions(),
            (std::set<std::pair<std::string, std::string>>{{"lab", kOther}, {"lab", kSelf}}));
  EXPECT_EQ(saved.find_readmission("lab", kOther)->by, by);

  EXPECT_FALSE(mesh::take_shut_out_after_readmission());
  EXPECT_EQ(mesh::note_revoked(kSelf, {"lab"}, "this node was revoked from subnet 'lab'"),
            std::vector<std::string>{"lab"});
  EXPECT_TRUE(mesh::take_shut_out_after_readmission());
  EXPECT_FALSE(mesh::take_shut_out_after_readmission());

  // Only signed readmissions are offered: a peer takes no other.
  save_roster(RosterStore{{row("lab", by, 1)}, {}, {signed_back(kOther, "150", 2, admitter),
                                                   Readmission{kGone, "lab", "150"}}});
  auto offered = ctx_.roster_offer({"lab"}, addr_of(kSelf));
  ASSERT_EQ(offered.readmissions.size(), 1u);
  EXPECT_EQ(offered.readmissions[0].pubkey_hex, kOther);
}

// A removal a peer passes on without saying its seed (a peer of an earlier build, or
// one that took it so) shuts the key out here under every seed, and is not dated by the
// one held as it comes: a member's readmission is held until this node hears the
// removal's epoch, from a word on another removal not at all, and from the readmission
// that names it, at once; the peer's offering the removal again then does not bring it
// back. One that says its seed is held as made, also past the seed held, though never
// past the seed after it.
TEST_F(Membership, APeersRemovalIsJudgedByTheSeedItWasMadeUnder) {
  namespace id = qel::proto::identity;
  const auto admitter = id::generate_keypair();
  const auto by = id::to_hex(admitter.public_key());
  const std::string kMade = std::string(64, 'f');
  save_subnets({subnet("lab", 1, 2)});
  save_roster(RosterStore{{row("lab", kOther, 1), row("lab", by, 1)}, {}});
  qel::net::RosterPayload first;
  first.tombstones = {Tombstone{kOther, "lab", "100"}, Tombstone{kMade, "lab", "100", 1}, Tombstone{kGone, "lab", "100", 7}};
  ctx_.roster_merge(kPeer, first);
  auto saved = qel::store::roster::load();
  EXPECT_EQ(saved.tombstones, (std::vector<Tombstone>{{kOther, "lab", "100", 0, 2}, {kMade, "lab", "100", 1},
                                                      {kGone, "lab", "100", 3}}));
  for (std::uint64_t epoch : {2, 3, 9}) EXPECT_TRUE(saved.shut_out_at("lab", kOther, epoch)) << epoch;

  // Made where the admitter held an earlier removal of the key, under epoch 1.
  RosterStore scratch{{}, {Tombstone{kOther, "lab", "1", 1}}};
  ASSERT_TRUE(scratch.readmit("lab", kOther, "150", 2, admitter));
  qel::net::RosterPayload back;
  back.readmissions = scratch.readmissions;
  ctx_.roster_merge(by, back);
  EXPECT_TRUE(qel::store::roster::load().is_tombstoned("lab", kOther));
  EXPECT_EQ(qel::store::roster::load().tombstones.at(0), (Tombstone{kOther, "lab", "100", 0, 2}));
  // The removal held here, named with its epoch: heard, and the readmission judged by it.
  back.readmissions[0].lifted_stamp = "100";
  ctx_.roster_merge(by, back);
  EXPECT_FALSE(qel::store::roster::load().is_tombstoned("lab", kOther));
  EXPECT_EQ(qel::store::roster::load().find_readmission("lab", kOther)->lifted_stamp, "100");
  ctx_.roster_merge(kPeer, first);
  EXPECT_FALSE(qel::store::roster::load().is_tombstoned("lab", kOther));
}

TEST_F(Membership, MemberVerdictReadsTheRosterAfresh) {
  RosterStore r;
  r.members = {row("ops", kPeer, 1), row("lab", kPeer, 1)};
  r.tombstones = {Tombstone{kPeer, "lab", "3"}, Tombstone{kOther, "ops", "3"}};
  save_roster(r);
  struct Case {
    std::string subnet, peer;
    std::uint8_t verdict;
  };
  for (const auto& c : std::vector<Case>{{"ops", kPeer, 0},
                                          {"lab", kPeer, 1},   // a tombstone wins over the row
                                          {"ops", kOther, 1},  // tombstoned without a row
                                          {"dev", kPeer, 2},
                                          {"ops", kSelf, 2}}) {
    EXPECT_EQ(ctx_.member_verdict(c.subnet, c.peer), c.verdict) << c.subnet << " " << c.peer.substr(0, 1);
  }
  r.tombstones.clear();
  save_roster(r);
  EXPECT_EQ(ctx_.member_verdict("lab", kPeer), 0);
}

// Who a revocation, a leave or a rotation removes: a peer stays while some subnet this
// node holds neither tombstones it nor lacks all evidence of it (a row, or the subnet
// proved on its connection).
TEST_F(Membership, MemberCheckKeepsPeersOfAHeldSubnetThatNoTombstoneNames) {
  save_subnets({subnet("ops", 1, 2), subnet("lab", 3, 1)});
  RosterStore r;
  r.members = {row("ops", kPeer, 1), row("ops", kOther, 1), row("lab", kOther, 1), row("left", kGone, 1)};
  r.tombstones = {Tombstone{kOther, "ops", "3"}, Tombstone{kGone, "lab", "3"}};
  save_roster(r);
  const std::string joiner(64, 'd');
  struct Case {
    const char* what;
    std::string peer;
    std::set<std::string> proven;
    bool stays;
  };
  auto check = mesh::member_check();
  ASSERT_TRUE(check);
  for (const auto& c : std::vector<Case>{
           {"a row in a held subnet", kPeer, {}, true},
           {"tombstoned in one subnet, a row in another", kOther, {"ops"}, true},
           {"proved a held subnet before its row arrived", joiner, {"lab"}, true},
           {"no row, and only a previous seed proved", joiner, {}, false},
           {"proved only a subnet this node left", joiner, {"left"}, false},
           {"a row only in a subnet this node left", kGone, {"left"}, false},
           {"tombstoned where it proved", kGone, {"lab"}, false},
       })
    EXPECT_EQ(check(c.peer, c.proven), c.stays) << c.what;

  // Each check is a look at the files as they were: a later tombstone is the next one's.
  r.tombstones.push_back(Tombstone{kPeer, "ops", "4"});
  save_roster(r);
  EXPECT_TRUE(check(kPeer, {}));
  EXPECT_FALSE(mesh::member_check()(kPeer, {"ops"}));

  // A damaged subnet store says nothing of who left: no check at all.
  qel::test::put(qel::store::perch::subnet_store_path(), "{not json");
  EXPECT_FALSE(mesh::member_check());
}

// What a closed connection tells its peer: the held subnets whose tombstone names it,
// where it proved membership or has a row; nothing for a peer that merely lost touch.
TEST_F(Membership, TheRemovalReasonNamesTheSubnetsThatRevokedThePeer) {
  save_subnets({subnet("ops", 1, 2), subnet("lab", 3, 1)});
  RosterStore r;
  r.members = {row("ops", kOther, 1), row("lab", kOther, 1), row("left", kGone, 1), row("ops", kPeer, 1)};
  r.tombstones = {Tombstone{kOther, "ops", "3"}, Tombstone{kOther, "lab", "3"}, Tombstone{kGone, "left", "3"},
                  Tombstone{kGone, "lab", "3"}};
  save_roster(r);
  struct Case {
    const char* what;
    std::string peer;
    std::set<std::string> proven;
    std::string reason;
  };
  for (const auto& c : std::vector<Case>{
           {"revoked from both held subnets", kOther, {}, "this node was revoked from subnets 'ops', 'lab'"},
           {"a tombstone where it proved, without a row", kGone, {"lab"}, "this node was revoked from subnet 'lab'"},
           {"a tombstone without a row or a proof", kGone, {}, ""},
           {"a live member", kPeer, {"ops"}, ""},
           {"a node never met", kSelf, {}, ""},
       })
    EXPECT_EQ(mesh::removal_reason(c.peer, c.proven), c.reason) << c.what;
}

// The node shut out takes its own tombstone only in a held subnet that the member proved
// and named, once.
TEST_F(Membership, ARevokedNodeRecordsItsOwnTombstoneOnlyWhereTheMemberCouldSaySo) {
  struct Case {
    const char* what;
    std::set<std::string> proven;
    std::string reason;
    std::vector<std::string> recorded;
  };
  const std::vector<Case> cases = {
      {"named and proved", {"ops", "lab"}, "this node was revoked from subnet 'ops'", {"ops"}},
      {"both named and proved", {"ops", "lab"}, "this node was revoked from subnets 'ops', 'lab'", {"lab", "ops"}},
      {"named, not proved", {"lab"}, "this node was revoked from subnet 'ops'", {}},
      {"proved a subnet not held here", {"gone"}, "this node was revoked from subnet 'gone'", {}},
      {"a reason that says nothing of revocation", {"ops"}, "no longer a member of a subnet this node holds", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    save_subnets({subnet("ops", 1, 2), subnet("lab", 3, 1)});
    save_roster(RosterStore{{row("ops", kSelf, 1), row("lab", kSelf, 1)}, {}});
    EXPECT_EQ(mesh::note_revoked(kSelf, c.proven, c.reason), c.recorded);
    auto roster = qel::store::roster::load();
    for (const auto& subnet : {"ops", "lab"})
      EXPECT_EQ(roster.is_tombstoned(subnet, kSelf),
                std::find(c.recorded.begin(), c.recorded.end(), subnet) != c.recorded.end())
          << subnet;
    // Told again, nothing changes.
    EXPECT_TRUE(mesh::note_revoked(kSelf, c.proven, c.reason).empty());
  }
}

TEST_F(Membership, HeldTombstonesAreThoseOfTheSubnetsHeldHere) {
  save_subnets({subnet("ops", 1, 2)});
  save_roster(RosterStore{{}, {Tombstone{kPeer, "ops", "3"}, Tombstone{kOther, "left", "3"}}});
  EXPECT_EQ(mesh::held_tombstones(), (std::set<std::pair<std::string, std::string>>{{"ops", kPeer}}));
}

TEST_F(Membership, TheWatchTellsOfEachChangeToTheSubnetsOrTheRosterUntilStopped) {
  save_subnets({subnet("ops", 1, 1)});
  std::atomic<int> told{0};
  std::jthread watch([&](std::stop_token stop) { mesh::watch_membership(stop, [&] { ++told; }); });
  // Saved until the watch, started meanwhile, has told of one.
  ASSERT_TRUE(qel::test::wait_until([&] {
    save_roster(RosterStore{{row("ops", kPeer, told.load() + 1)}, {}});
    return told.load() > 0;
  }, std::chrono::seconds(10)));
  const int before = told.load();
  save_subnets({subnet("ops", 2, 2)});
  EXPECT_TRUE(qel::test::wait_until([&] { return told.load() > before; }, std::chrono::seconds(10)));
  watch.request_stop();
  watch.join();
}

TEST_F(Membership, AdminSeedIsAdoptedOnlyOverOneAlreadyHeld) {
  struct Case {
    const char* what;
    std::string name;
    std::vector<std::uint8_t> seed;
    std::uint64_t epoch;
    bool adopted;
    std::optional<std::uint8_t> admin_after;  // of "ops" (or "plain")
  };
  const std::vector<Case> cases = {
      {"19 bytes", "ops", bytes_of(0x77, 19), 5, false, 0x33},
      {"21 bytes", "ops", bytes_of(0x77, 21), 5, false, 0x33},
      {"an older epoch", "ops", bytes_of(0x77), 4, false, 0x33},
      {"the same seed", "ops", bytes_of(0x33), 5, false, 0x33},
      {"an unknown subnet", "nope", bytes_of(0x77), 5, false, 0x33},
      {"no admin seed held", "plain", bytes_of(0x77), 5, false, std::nullopt},
      {"the same epoch, a new seed", "ops", bytes_of(0x77), 5, true, 0x77},
      {"a later epoch", "ops", bytes_of(0x78), 9, true, 0x78},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    save_subnets({subnet("ops", 1, 5, 2, 0x33), subnet("plain", 4, 5)});
    EXPECT_EQ(ctx_.adopt_admin_seed(c.name, c.seed, c.epoch), c.adopted);
    const auto& rec = stored(c.name == "plain" ? "plain" : "ops");
    EXPECT_EQ(rec.admin_seed_hex, c.admin_after ? std::optional(hex_of(*c.admin_after)) : std::nullopt);
    EXPECT_EQ(rec.epoch, 5u);  // the admin seed never moves the epoch
  }
}

TEST_F(Membership, RotatedSeedIsAdoptedOnlyForANewerEpoch) {
  struct Case {
    const char* what;
    std::string name;
    std::vector<std::uint8_t> seed;
    std::uint64_t epoch;
    bool adopted;
  };
  const std::vector<Case> cases = {
      {"19 bytes", "ops", bytes_of(0x66, 19), 6, false}, {"21 bytes", "ops", bytes_of(0x66, 21), 6, false},
      {"16 bytes", "ops", bytes_of(0x66, 16), 6, false}, {"the same epoch", "ops", bytes_of(0x66), 5, false},
      {"an older epoch", "ops", bytes_of(0x66), 4, false}, {"an unknown subnet", "admin", bytes_of(0x66), 6, false},
      {"the next epoch", "ops", bytes_of(0x66), 6, true},  {"a jump ahead", "ops", bytes_of(0x66), 12, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    save_subnets({subnet("ops", 1, 5, 2, 0x33)});
    EXPECT_EQ(ctx_.adopt_rotated_seed(c.name, c.seed, c.epoch), c.adopted);
    const auto& rec = stored("ops");
    if (c.adopted) {
      EXPECT_EQ(rec.seed_hex, hex_of(0x66));
      EXPECT_EQ(rec.epoch, c.epoch);
      EXPECT_EQ(rec.prev_seed_hex, hex_of(1));
    } else {
      EXPECT_EQ(rec, subnet("ops", 1, 5, 2, 0x33));
    }
    EXPECT_EQ(rec.admin_seed_hex, hex_of(0x33));  // a member seed never touches the admin seed
  }
}

TEST_F(Membership, NoPeerIsTakenToHoldAdmin) {
  save_subnets({subnet("ops", 1, 5, 2, 0x33)});
  RosterStore r;
  r.members = {row("ops", kPeer, 1)};
  save_roster(r);
  ASSERT_TRUE(ctx_.peer_holds_admin);
  for (const auto& [sub, peer] : std::vector<std::pair<std::string, std::string>>{{"ops", kPeer}, {"ops", kSelf}, {"x", kOther}})
    EXPECT_FALSE(ctx_.peer_holds_admin(sub, peer)) << sub;
}

// Catch-ups on many connections at once: every merged row and every adopted seed
// survives, none overwritten by a concurrent load-change-save.
TEST_F(Membership, ConcurrentCatchUpsLoseNoRowAndNoSeed) {
  std::vector<SubnetRecord> subs;
  for (int i = 0; i < 8; ++i) subs.push_back(subnet("s" + std::to_string(i), 1, 1));
  save_subnets(subs);
  constexpr int kThreads = 8, kRows = 12;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRows; ++i) {
        qel::net::RosterPayload p;
        p.members = {row("s" + std::to_string(t), std::string(63, 'd') + static_cast<char>('a' + i), 1)};
        ctx_.roster_merge(kPeer, p);
      }
      (void)ctx_.adopt_rotated_seed("s" + std::to_string(t), bytes_of(static_cast<std::uint8_t>(0x40 + t)), 2);
      (void)ctx_.roster_offer({"s" + std::to_string(t)}, json::JsonValue());
    });
  for (auto& th : threads) th.join();
  auto roster = qel::store::roster::load();
  EXPECT_EQ(roster.members.size(), static_cast<std::size_t>(kThreads * kRows + kThreads));
  auto store = qel::store::subnet::load_store();
  ASSERT_EQ(store.subnets.size(), 8u);
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(store.subnets[t].epoch, 2u) << t;
    EXPECT_EQ(store.subnets[t].seed_hex, hex_of(static_cast<std::uint8_t>(0x40 + t))) << t;
  }
}

}  // namespace
