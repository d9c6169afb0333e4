#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "proto/identity.hpp"
#include "proto/json.hpp"
#include "proto/json_codec.hpp"
#include "store/trust/roster.hpp"
#include "store/trust/subnet_records.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace {

using namespace qel::store;
namespace json = qel::proto::json;
namespace fs = std::filesystem;

const std::string kA = std::string(64, 'a');
const std::string kB = std::string(64, 'b');

template <class T>
std::string roster_error_of(std::string_view text) {
  auto r = json::parse_record<T>(text);
  if (r) return "<read>";
  return r.error().message;
}

using qel::test::slurp;

using qel::test::put;

RosterEntry row(std::string subnet, std::string key, std::string label, std::uint64_t lease) {
  return RosterEntry{std::move(key), std::move(subnet), std::move(label), "m", std::nullopt, "100", lease};
}

class RosterFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_.emplace("qel-roster");
    ASSERT_TRUE(tmp_->made());
    dir_ = tmp_->path();
  }
  void TearDown() override { tmp_.reset(); }
  std::optional<qel::test::TempDir> tmp_;
  fs::path dir_;
};

// ---- records ----

TEST(RosterRecords, AddressIsAFreeValueKeptInItsOrder) {
  const std::string text =
      R"({"members":[{"pubkey_hex":"k","subnet":"lab","label":"box","machine_id":"m","address":{"z":1,"a":[true,null],"m":{"y":2,"b":3}},"last_seen":"5","lease_epoch":2}],"tombstones":[]})";
  auto s = parse_roster_store(text);
  ASSERT_TRUE(s.has_value()) << s.error().text();
  ASSERT_EQ(s->members.size(), 1u);
  ASSERT_TRUE(s->members[0].address.has_value());
  EXPECT_EQ(json::to_compact_record(*s), text);

  auto null_addr = json::parse_record<RosterEntry>(
      R"({"pubkey_hex":"k","subnet":"lab","label":"","machine_id":"","address":null,"last_seen":"5","lease_epoch":2})");
  ASSERT_TRUE(null_addr.has_value());
  EXPECT_FALSE(null_addr->address.has_value());
  EXPECT_EQ(json::to_compact_record(*null_addr),
            R"({"pubkey_hex":"k","subnet":"lab","label":"","machine_id":"","last_seen":"5","lease_epoch":2})");

  for (std::string addr : {"7", "\"quic://x\"", "[1,2]", "false"}) {
    auto e = json::parse_record<RosterEntry>(
        R"({"pubkey_hex":"k","subnet":"lab","label":"","machine_id":"","address":)" + addr +
        R"(,"last_seen":"5","lease_epoch":2})");
    ASSERT_TRUE(e.has_value()) << addr;
    EXPECT_NE(json::to_compact_record(*e).find(R"("address":)" + addr), std::string::npos) << addr;
  }
}

TEST(RosterRecords, Faults) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {R"({"pubkey_hex":"k","subnet":"s","label":"l","machine_id":"m","last_seen":5,"lease_epoch":1})",
       "invalid type: integer `5`, expected a string"},
      {R"({"pubkey_hex":"k","subnet":"s","label":"l","machine_id":"m","last_seen":"5"})",
       "missing field `lease_epoch`"},
      {R"(["k","s","l","m"])", "invalid length 5, expected struct RosterEntry with 7 elements"},
  };
  for (auto& [text, message] : cases) EXPECT_EQ(roster_error_of<RosterEntry>(text), message) << text;
  EXPECT_EQ(roster_error_of<Tombstone>(R"(["k","lab"])"), "invalid length 2, expected struct Tombstone with 6 elements");
  // The epochs a node judges its removals by are its own: a file without them reads as before.
  EXPECT_EQ(roster_error_of<Tombstone>(R"(["k","lab","1"])"), "<read>");
  EXPECT_EQ(roster_error_of<Tombstone>(R"({"pubkey_hex":"k","subnet":"lab"})"), "missing field `stamp`");
  EXPECT_EQ(roster_error_of<RosterStore>(R"({"members":[]} x)"), "trailing characters");
  EXPECT_EQ(roster_error_of<RosterStore>(R"({"members":null})"), "invalid type: null, expected a sequence");
  EXPECT_EQ(roster_error_of<ContactRow>(R"({"direction":"sideways","endpoint":"e","node":"n","last_seen_ms":1})"),
            "unknown variant `sideways`, expected `inbound` or `outbound`");
  EXPECT_EQ(roster_error_of<ContactRow>(R"({"direction":"inbound","endpoint":"e","node":"n"})"),
            "missing field `last_seen_ms`");
  EXPECT_EQ(roster_error_of<ContactRow>(R"(["inbound","e"])"),
            "invalid length 2, expected struct ContactRow with 4 elements");
}

TEST(RosterRecords, ArrayFormOfAnEntryReadsWithoutTheTrailingAddress) {
  // address is optional with the default none; later fields are still required.
  EXPECT_EQ(roster_error_of<RosterEntry>(R"(["k","s","l","m"])"),
            "invalid length 5, expected struct RosterEntry with 7 elements");
  auto e = json::parse_record<RosterEntry>(R"(["k","s","l","m",null,"5",3])");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->lease_epoch, 3u);
}

TEST(ContactRecords, LedgerIsOneCompactLine) {
  ContactLedger l;
  l.rows.push_back(ContactRow{ContactDirection::Inbound, "e1", "n1", 5});
  l.rows.push_back(ContactRow{ContactDirection::Outbound, "e2", "n2", 6});
  const std::string text = contact_ledger_text(l);
  EXPECT_EQ(text,
            R"({"rows":[{"direction":"inbound","endpoint":"e1","node":"n1","last_seen_ms":5},{"direction":"outbound","endpoint":"e2","node":"n2","last_seen_ms":6}]})");
  EXPECT_EQ(parse_contact_ledger(text).value(), l);
}

// ---- roster operations ----

TEST(RosterStore, UpsertKeepsTheHigherLease) {
  RosterStore s;
  EXPECT_EQ(s.upsert_member(row("lab", kA, "first", 5)), UpsertOutcome::Added);
  EXPECT_EQ(s.upsert_member(row("lab", kA, "same-lease", 5)), UpsertOutcome::Stale);
  EXPECT_EQ(s.members[0].label, "first");
  EXPECT_EQ(s.upsert_member(row("lab", kA, "older", 4)), UpsertOutcome::Stale);
  EXPECT_EQ(s.upsert_member(row("lab", kA, "newer", 6)), UpsertOutcome::Replaced);
  EXPECT_EQ(s.members[0].label, "newer");
  EXPECT_EQ(s.members[0].lease_epoch, 6u);
  EXPECT_EQ(s.upsert_member(row("mesh", kA, "other subnet", 1)), UpsertOutcome::Added);
  EXPECT_EQ(s.members.size(), 2u);

  // A tombstoned pair still takes a newer row, and stays hidden.
  s.tombstone("lab", kA, "10");
  EXPECT_EQ(s.upsert_member(row("lab", kA, "revived?", 7)), UpsertOutcome::Replaced);
  EXPECT_FALSE(s.member_index("lab", kA).has_value());
}

TEST(RosterStore, RecordMemberOverwritesWhateverTheLease) {
  RosterStore s;
  s.upsert_member(row("lab", kA, "old", 9));
  s.record_member("lab", kA, "mine", "mid", json::JsonValue(nlohmann::ordered_json{{"ip", "127.0.0.1"}}), "200", 2);
  ASSERT_EQ(s.members.size(), 1u);
  EXPECT_EQ(s.members[0].label, "mine");
  EXPECT_EQ(s.members[0].machine_id, "mid");
  EXPECT_EQ(s.members[0].last_seen, "200");
  EXPECT_EQ(s.members[0].lease_epoch, 2u);
  ASSERT_TRUE(s.members[0].address.has_value());
  s.record_member("mesh", kA, "two", "", std::nullopt, "1", 1);
  EXPECT_EQ(s.members.size(), 2u);
  EXPECT_EQ(s.members[1].subnet, "mesh");
}

TEST(RosterStore, TombstonesHideRowsWithoutRemovingThem) {
  RosterStore s;
  s.upsert_member(row("lab", kA, "a", 3));
  s.upsert_member(row("mesh", kA, "a", 9));
  s.upsert_member(row("lab", kB, "b", 1));
  EXPECT_EQ(s.member_index("lab", kB), 2u);
  EXPECT_TRUE(s.knows_node(kA));

  s.tombstone("mesh", kA, "100");
  s.tombstone("mesh", kA, "200");
  ASSERT_EQ(s.tombstones.size(), 1u);
  EXPECT_EQ(s.tombstones[0].stamp, "100");
  EXPECT_TRUE(s.is_tombstoned("mesh", kA));
  EXPECT_FALSE(s.is_tombstoned("lab", kA));
  EXPECT_FALSE(s.member_index("mesh", kA).has_value());
  ASSERT_NE(s.find_member("mesh", kA), nullptr);
  EXPECT_EQ(s.find_member("mesh", kA)->lease_epoch, 9u);
  EXPECT_EQ(s.max_lease_epoch(kA), 9u);  // tombstoned rows count
  EXPECT_EQ(s.max_lease_epoch(std::string(64, 'c')), 0u);
  EXPECT_TRUE(s.knows_node(kA));  // still a live row in lab

  s.tombstone("lab", kA, "300");
  EXPECT_FALSE(s.knows_node(kA));
  EXPECT_TRUE(s.knows_node(kB));

  auto lab = s.for_subnet("lab");
  ASSERT_EQ(lab.members.size(), 2u);
  EXPECT_EQ(lab.members[0].pubkey_hex, kA);
  EXPECT_EQ(lab.members[1].pubkey_hex, kB);
  ASSERT_EQ(lab.tombstones.size(), 1u);
  EXPECT_EQ(lab.tombstones[0].stamp, "300");

  EXPECT_TRUE(s.clear_tombstone("lab", kA));
  EXPECT_FALSE(s.clear_tombstone("lab", kA));
  EXPECT_TRUE(s.knows_node(kA));
  EXPECT_EQ(s.members.size(), 3u);
}

TEST_F(RosterFiles, RosterFileRoundTripsAndUnreadableReadsEmpty) {
  const fs::path file = dir_ / "identity" / "roster.json";
  EXPECT_EQ(roster::read_at(file), RosterStore{});
  RosterStore s;
  s.upsert_member(row("lab", "k", "box", 4));
  s.tombstone("lab", "k2", "9");
  ASSERT_TRUE(roster::save_at(file, s).has_value());
  EXPECT_EQ(slurp(file),
            "{\n  \"members\": [\n    {\n      \"pubkey_hex\": \"k\",\n      \"subnet\": \"lab\",\n"
            "      \"label\": \"box\",\n      \"machine_id\": \"m\",\n      \"last_seen\": \"100\",\n"
            "      \"lease_epoch\": 4\n    }\n  ],\n  \"tombstones\": [\n    {\n      \"pubkey_hex\": \"k2\",\n"
            "      \"subnet\": \"lab\",\n      \"stamp\": \"9\"\n    }\n  ]\n}");
  EXPECT_EQ(roster::read_at(file), s);
  put(file, R"({"members": [{"pubkey_hex": "k"}]})");
  EXPECT_EQ(roster::read_at(file), RosterStore{});

  const fs::path blocked = dir_ / "plain";
  put(blocked, "x");
  auto r = roster::save_at(blocked / "roster.json", s);
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().empty());
}

TEST_F(RosterFiles, ADamagedRosterIsReportedAndNeverWrittenOver) {
  const fs::path file = dir_ / "identity" / "roster.json";
  EXPECT_EQ(roster::damage_at(file), std::nullopt);
  RosterStore s;
  s.upsert_member(row("lab", kA, "box", 1));
  ASSERT_TRUE(roster::save_at(file, s));
  EXPECT_EQ(roster::damage_at(file), std::nullopt);
  put(file, "{\"members\": [");
  auto damage = roster::damage_at(file);
  ASSERT_TRUE(damage);
  EXPECT_EQ(damage->rfind("roster unreadable at " + file.string() + ": ", 0), 0u) << *damage;

  auto saved = roster::save_at(file, s);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), *damage + " — nothing was written");
  bool called = false;
  auto changed = roster::modify_at(file, [&](RosterStore& r) {
    called = true;
    r.upsert_member(row("lab", kB, "other", 1));
    return true;
  });
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(), saved.error());
  EXPECT_FALSE(called);
  EXPECT_EQ(slurp(file), "{\"members\": [");
}

TEST_F(RosterFiles, RosterUsesTheStateHome) {
  ::setenv("QEL_HOME", dir_.c_str(), 1);
  RosterStore s;
  s.upsert_member(row("lab", kA, "box", 1));
  ASSERT_TRUE(roster::save(s).has_value());
  EXPECT_TRUE(fs::exists(dir_ / "identity" / "roster.json"));
  EXPECT_EQ(roster::load(), s);
  ::unsetenv("QEL_HOME");
}

TEST_F(RosterFiles, ConcurrentRosterWritersLoseNothing) {
  const fs::path file = dir_ / "identity" / "roster.json";
  constexpr int kThreads = 8;
  constexpr int kEach = 6;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto r = roster::modify_at(file, [&](RosterStore& s) {
          return s.upsert_member(row("lab", std::to_string(t * 100 + i), "x", 1)) == UpsertOutcome::Added;
        });
        EXPECT_TRUE(r.has_value());
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(roster::read_at(file).members.size(), static_cast<std::size_t>(kThreads * kEach));
  auto unchanged = roster::modify_at(file, [](RosterStore& s) {
    s.members.clear();
    return false;  // not saved
  });
  ASSERT_TRUE(unchanged.has_value());
  EXPECT_EQ(roster::read_at(file).members.size(), static_cast<std::size_t>(kThreads * kEach));
}

// ---- contacts ----

TEST(Contacts, UpsertPrunesByAgeThenStampsOrAppends) {
  const std::uint64_t now = 2'000'000'000'000;
  ContactLedger l;
  l.rows = {ContactRow{ContactDirection::Inbound, "old", "n", now - contacts::max_age_ms - 1},
            ContactRow{ContactDirection::Inbound, "edge", "n", now - contacts::max_age_ms},
            ContactRow{ContactDirection::Outbound, "future", "n", now + 5000},
            ContactRow{ContactDirection::Inbound, "e", "n", 1'999'999'999'000}};
  contacts::upsert_row(l, ContactDirection::Inbound, "e", "n", now);
  ASSERT_EQ(l.rows.size(), 3u);
  EXPECT_EQ(l.rows[0].endpoint, "edge");
  EXPECT_EQ(l.rows[1].endpoint, "future");
  EXPECT_EQ(l.rows[2].endpoint, "e");
  EXPECT_EQ(l.rows[2].last_seen_ms, now);

  contacts::upsert_row(l, ContactDirection::Outbound, "e", "n", now);
  contacts::upsert_row(l, ContactDirection::Inbound, "e", "n2", now);
  ASSERT_EQ(l.rows.size(), 5u);
  EXPECT_EQ(l.rows[3].direction, ContactDirection::Outbound);
  EXPECT_EQ(l.rows[4].node, "n2");
}

TEST(Contacts, TheLedgerKeepsTheNewest512) {
  const std::uint64_t now = 10'000'000;
  ContactLedger l;
  // 512 rows, stamped out of order; the one at index 7 is the oldest.
  for (int i = 0; i < 512; ++i)
    l.rows.push_back(ContactRow{ContactDirection::Inbound, "e" + std::to_string(i), "n",
                                i == 7 ? now - 1000 : now - 500 + static_cast<std::uint64_t>(i % 3)});
  contacts::upsert_row(l, ContactDirection::Outbound, "new", "n", now);
  ASSERT_EQ(l.rows.size(), 512u);
  std::set<std::string> names;
  for (auto& r : l.rows) names.insert(r.endpoint);
  EXPECT_FALSE(names.count("e7"));
  EXPECT_TRUE(names.count("new"));
  // Sorted oldest first; equal stamps keep their order.
  for (std::size_t i = 1; i < l.rows.size(); ++i) EXPECT_LE(l.rows[i - 1].last_seen_ms, l.rows[i].last_seen_ms);
  EXPECT_EQ(l.rows[0].endpoint, "e0");
  EXPECT_EQ(l.rows[1].endpoint, "e3");
}

TEST_F(RosterFiles, RecordContactWritesCompactAndReplacesAnUnreadableFile) {
  const fs::path file = dir_ / "identity" / "trust" / "contacts.json";
  contacts::record_contact_at(file, ContactDirection::Outbound, "e1", "n1", 42);
  EXPECT_EQ(slurp(file), R"({"rows":[{"direction":"outbound","endpoint":"e1","node":"n1","last_seen_ms":42}]})");
  contacts::record_contact_at(file, ContactDirection::Outbound, "e1", "n1", 43);
  EXPECT_EQ(contacts::read_at(file).rows.size(), 1u);
  EXPECT_EQ(contacts::read_at(file).rows[0].last_seen_ms, 43u);

  put(file, "{broken");
  EXPECT_EQ(contacts::read_at(file), ContactLedger{});
  contacts::record_contact_at(file, ContactDirection::Inbound, "e2", "n2", 50);
  EXPECT_EQ(contacts::read_at(file).rows.size(), 1u);

  // Best effort: a failure to write is swallowed.
  const fs::path blocked = dir_ / "plain";
  put(blocked, "x");
  contacts::record_contact_at(blocked / "contacts.json", ContactDirection::Inbound, "e", "n", 1);
  auto err = contacts::save_at(ContactLedger{}, blocked / "contacts.json");
  EXPECT_FALSE(err.has_value());

  ::setenv("QEL_HOME", dir_.c_str(), 1);
  contacts::record_contact(ContactDirection::Inbound, "e3", "n3", 60);
  EXPECT_EQ(contacts::load().rows.size(), 2u);
  ::unsetenv("QEL_HOME");
}

// What this node decides itself: an admission lifts the pair's tombstones and is
// stamped after them; a removal ends the readmission and is stamped no earlier.
TEST(RosterStore, ALocalAdmissionOrRemovalOrdersAfterWhatItEnds) {
  const auto me = qel::proto::identity::generate_keypair();
  const auto my_hex = qel::proto::identity::to_hex(me.public_key());
  RosterStore s;
  EXPECT_FALSE(s.readmit("lab", kB, "50", 2, me));
  EXPECT_TRUE(s.readmissions.empty());
  s.tombstone("lab", kB, "100", 1);
  s.tombstone("ops", kB, "100", 1);
  EXPECT_TRUE(s.readmit("lab", kB, "50", 2, me));  // a clock behind the revoker's
  EXPECT_EQ(s.tombstones, (std::vector<Tombstone>{{kB, "ops", "100", 1}}));
  ASSERT_EQ(s.readmissions.size(), 1u);
  EXPECT_EQ(s.readmissions[0].stamp, "101");
  EXPECT_EQ(s.readmissions[0].by, my_hex);
  EXPECT_EQ(s.readmissions[0].epoch, 2u);
  // It names the removal it lifted, for a member that heard of it without its epoch.
  EXPECT_EQ(s.readmissions[0].lifted_stamp, "100");
  EXPECT_EQ(s.readmissions[0].lifted_epoch, 1u);
  ASSERT_NE(s.find_readmission("lab", kB), nullptr);
  EXPECT_EQ(s.for_subnet("lab").readmissions, s.readmissions);

  s.tombstone("lab", kB, "90", 1);
  EXPECT_EQ(s.tombstones.back(), (Tombstone{kB, "lab", "101", 1}));
  EXPECT_TRUE(s.readmissions.empty());
  EXPECT_TRUE(s.readmit("lab", kB, "300", 2, me));
  ASSERT_EQ(s.readmissions.size(), 1u);
  EXPECT_EQ(s.readmissions[0].stamp, "300");
  EXPECT_FALSE(s.is_tombstoned("lab", kB));
}

// A removal made under seed epoch 3 is lifted only by a pairing under a later epoch: the
// machine removed still holds epoch 3's seed and can compute its codes.
TEST(RosterStore, ARemovalIsLiftedOnlyUnderANewerSeed) {
  const auto me = qel::proto::identity::generate_keypair();
  RosterStore s;
  s.tombstone("lab", kB, "100", 3);
  EXPECT_TRUE(s.shut_out_at("lab", kB, 2));
  EXPECT_TRUE(s.shut_out_at("lab", kB, 3));
  EXPECT_FALSE(s.shut_out_at("lab", kB, 4));
  EXPECT_FALSE(s.shut_out_at("ops", kB, 3));
  EXPECT_FALSE(s.readmit("lab", kB, "200", 3, me));
  EXPECT_TRUE(s.is_tombstoned("lab", kB));
  EXPECT_TRUE(s.readmissions.empty());
  EXPECT_TRUE(s.readmit("lab", kB, "200", 4, me));
  EXPECT_FALSE(s.is_tombstoned("lab", kB));
  // A removal whose epoch is not known here (an older file, or one that came without it)
  // shuts the key out under every seed: it may have been made under any.
  s.tombstone("ops", kB, "100");
  for (std::uint64_t epoch : {1, 4, 1000}) EXPECT_TRUE(s.shut_out_at("ops", kB, epoch)) << epoch;
  s.tombstones.back().arrival_epoch = 3;
  EXPECT_TRUE(s.shut_out_at("ops", kB, 4));
  EXPECT_FALSE(s.readmit("ops", kB, "200", 9, me));
  EXPECT_TRUE(s.is_tombstoned("ops", kB));
}

// A revoke of a key revoked before is a new removal: stamped after the first, under the
// epoch held now, and it ends what let the key back in since.
TEST(RosterStore, ARevokeAgainIsANewRemoval) {
  const auto me = qel::proto::identity::generate_keypair();
  RosterStore s;
  s.revoke("lab", kB, "100", 1);
  EXPECT_EQ(s.tombstones, (std::vector<Tombstone>{{kB, "lab", "100", 1}}));
  s.revoke("lab", kB, "100", 2);  // the same second
  EXPECT_EQ(s.tombstones, (std::vector<Tombstone>{{kB, "lab", "101", 2}}));
  s.revoke("lab", kB, "300", 2);
  EXPECT_EQ(s.tombstones, (std::vector<Tombstone>{{kB, "lab", "300", 2}}));
  ASSERT_TRUE(s.readmit("lab", kB, "400", 3, me));
  s.revoke("lab", kB, "350", 3);  // a clock behind the admitter's
  EXPECT_EQ(s.tombstones, (std::vector<Tombstone>{{kB, "lab", "400", 3}}));
  EXPECT_TRUE(s.readmissions.empty());
}

// What is shown of a tombstone names the epoch it is judged by, and how it was had.
TEST(RosterStore, ATombstoneSaysWhichSeedItIsJudgedBy) {
  EXPECT_EQ(removal::judged_by({kB, "lab", "1", 3}), "seed epoch 3, the one it was made under");
  EXPECT_EQ(removal::judged_by({kB, "lab", "1", 0, 4}),
            "no seed epoch yet: the member this node heard of the removal from gave none (it came at seed epoch 4), "
            "so every seed is refused to the node here until a member says which one it was made under");
  EXPECT_EQ(removal::judged_by({kB, "lab", "1"}),
            "no seed epoch yet: the member this node heard of the removal from gave none, so every seed is refused to "
            "the node here until a member says which one it was made under");
}

// Who a member takes a readmission from: one signed by a member that has a row and no
// tombstone, not by the node it lets in, made under a seed it holds and newer than the
// removal it lifts.
TEST(RosterStore, AReadmissionIsTakenOnlyFromAMemberUnderANewerSeed) {
  namespace id = qel::proto::identity;
  const auto admitter = id::generate_keypair(), stranger = id::generate_keypair(), removed = id::generate_keypair(),
             ousted = id::generate_keypair();
  const auto hex = [](const id::KeyPair& k) { return id::to_hex(k.public_key()); };
  RosterStore held;
  for (const auto* k : {&admitter, &removed, &ousted}) held.members.push_back(row("lab", hex(*k), "n", 1));
  held.tombstone("lab", hex(removed), "100", 3);
  held.tombstone("lab", hex(ousted), "90", 2);
  // A readmission as the admitting member makes it, at its epoch.
  const auto made = [&](const id::KeyPair& by, std::uint64_t epoch) {
    RosterStore at = held;
    at.tombstones = {Tombstone{hex(removed), "lab", "100", 1}};
    EXPECT_TRUE(at.readmit("lab", hex(removed), "200", epoch, by));
    return at.readmissions.at(0);
  };
  struct Case {
    const char* what;
    Readmission a;
    std::uint64_t current_epoch;
    const char* refused;  // the start of the reason; none when taken
  };
  auto tampered = made(admitter, 4);
  tampered.stamp = "999999";
  auto unsigned_one = made(admitter, 4);
  unsigned_one.sig.clear();
  auto by_itself = made(removed, 4);
  auto by_ousted = made(ousted, 4);
  auto bad_hex = made(admitter, 4);
  bad_hex.sig[5] = 'z';
  const std::vector<Case> cases = {
      {"signed by a member under a newer seed", made(admitter, 4), 4, nullptr},
      {"under a seed newer still, held here", made(admitter, 5), 5, nullptr},
      {"under the removal's own seed", made(admitter, 3), 4,
       "it was made under seed epoch 3, a seed no newer than the removal it would lift, judged by seed epoch 3, the "
       "one it was made under"},
      {"under a seed this node does not hold yet", made(admitter, 5), 4,
       "it was made under seed epoch 5, which this node does not hold yet (it holds 4)"},
      {"as the older build wrote it, unsigned", Readmission{hex(removed), "lab", "200"}, 4, "it names no member"},
      {"its signature dropped", unsigned_one, 4, "it names no member"},
      {"a field changed after signing", tampered, 4, "its signature is not"},
      {"a signature that is not hex", bad_hex, 4, "its signature is not"},
      {"signed by the node it lets in", by_itself, 4, "it is the word of the node"},
      {"signed by a node with no row here", made(stranger, 4), 4, "is not a member of 'lab' here"},
      {"signed by a removed member", by_ousted, 4, "is not a member of 'lab' here"},
  };
  for (const auto& c : cases) {
    auto why = readmission::refusal(held, c.a, c.current_epoch);
    if (!c.refused) {
      EXPECT_FALSE(why) << c.what << ": " << why.value_or("");
      continue;
    }
    ASSERT_TRUE(why) << c.what;
    EXPECT_NE(why->find(c.refused), std::string::npos) << c.what << ": " << *why;
  }
}

// A member hears of a removal made under seed epoch 3, with that epoch or without it (a
// peer that gave none), while it holds epoch 2 or 3, and then holds epoch 3 or 4: the key
// is refused under the removal's seed however the word came, and under any seed while the
// epoch is not known. A readmission made by pairing under epoch 3 or 4 is then offered to
// it, naming the removal it lifted or not (an earlier build's): one under the removal's
// seed is taken by none, and one under a newer seed only once the member knows the epoch,
// from the removals' word or from the readmission itself.
TEST(RosterStore, ARemovalHeardWithoutItsEpochShutsTheKeyOutUntilItIsHeard) {
  namespace id = qel::proto::identity;
  const auto admitter = id::generate_keypair(), removed = id::generate_keypair();
  const auto hex = [](const id::KeyPair& k) { return id::to_hex(k.public_key()); };
  const std::string b = hex(removed);
  // The readmission as the admitting member makes it, knowing the removal's epoch.
  const auto made = [&](std::uint64_t under, bool names_lifted) {
    RosterStore at;
    at.tombstone("lab", b, "100", 3);
    EXPECT_TRUE(!at.shut_out_at("lab", b, under) == (under > 3));
    if (!at.readmit("lab", b, "200", under, admitter)) {
      at.tombstones.clear();
      at.tombstone("lab", b, "100", under - 1);  // what a member of an earlier build would still sign
      EXPECT_TRUE(at.readmit("lab", b, "200", under, admitter));
    }
    auto a = at.readmissions.at(0);
    if (names_lifted) {
      a.lifted_stamp = "100";
      a.lifted_epoch = 3;
    } else {
      a.lifted_stamp.clear();
      a.lifted_epoch = 0;
    }
    return a;
  };
  struct Case {
    const char* what;
    std::uint64_t word_epoch;  // 3, or 0: given without it
    std::uint64_t arrived_at, held_now;
    std::uint64_t readmitted_under;
    bool names_lifted;
    bool shut_out_now;  // under the seed held now
    bool taken;
  };
  const std::vector<Case> cases = {
      {"with its epoch, come before the seed it was made under", 3, 2, 3, 3, true, true, false},
      {"with its epoch, come under that seed", 3, 3, 3, 3, false, true, false},
      {"with its epoch, a newer seed held since", 3, 3, 4, 4, false, false, true},
      {"without it, come before the seed it was made under", 0, 2, 3, 3, false, true, false},
      {"without it, come under that seed", 0, 3, 3, 3, false, true, false},
      {"without it, under that seed, named by the readmission", 0, 3, 3, 3, true, true, false},
      {"without it, a newer seed held since, the readmission of an earlier build", 0, 3, 4, 4, false, true, false},
      {"without it, before that seed, a newer one held since, named by the readmission", 0, 2, 4, 4, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RosterStore member;
    for (const auto* k : {&admitter, &removed}) member.members.push_back(row("lab", hex(*k), "n", 1));
    Tombstone word{b, "lab", "100", c.word_epoch};
    removal::date_arrival(word, c.arrived_at);
    member.merge_rows({}, {word});
    EXPECT_TRUE(member.shut_out_at("lab", b, 3)) << "under the seed it was made under";
    EXPECT_EQ(member.shut_out_at("lab", b, c.held_now), c.word_epoch == 0 || c.held_now <= 3);
    EXPECT_EQ(member.shut_out_at("lab", b, 9), c.word_epoch == 0) << "under any seed it takes";

    // As a member takes a peer's readmission: the removal it names heard first, then judged.
    auto a = made(c.readmitted_under, c.names_lifted);
    if (a.lifted_epoch != 0) {
      Tombstone lifted{b, "lab", a.lifted_stamp, a.lifted_epoch};
      removal::date_arrival(lifted, c.held_now);
      (void)member.hear_lifted(lifted);
    }
    EXPECT_EQ(member.shut_out_at("lab", b, c.held_now), c.shut_out_now) << "once the readmission's word is heard";
    const auto why = readmission::refusal(member, a, c.held_now);
    EXPECT_EQ(!why, c.taken) << why.value_or("");
    if (!why) member.merge_rows({}, {}, {a});
    EXPECT_EQ(member.is_tombstoned("lab", b), !c.taken);
    // One held for want of the epoch says so; it is taken once the epoch comes.
    if (why && member.tombstones.at(0).epoch == 0) {
      EXPECT_NE(why->find("has not heard which seed the removal it would lift was made under"), std::string::npos)
          << *why;
      member.merge_rows({}, {Tombstone{b, "lab", "100", 3}});
      const bool newer = c.readmitted_under > 3;
      EXPECT_EQ(!readmission::refusal(member, a, c.held_now), newer);
    }
  }
}

// A member that holds the removal without its epoch lets the key in by no pairing, under
// the seed held or a newer one; once it hears the epoch, a pairing under a newer seed
// does, and names the removal it lifted.
TEST(RosterStore, APairingLetsInNoKeyWhoseRemovalsEpochIsNotKnown) {
  const auto me = qel::proto::identity::generate_keypair();
  RosterStore s;
  Tombstone word{kB, "lab", "100", 0};
  removal::date_arrival(word, 2);
  s.merge_rows({}, {word});
  for (std::uint64_t under : {2, 3, 4}) EXPECT_FALSE(s.readmit("lab", kB, "200", under, me)) << under;
  EXPECT_TRUE(s.is_tombstoned("lab", kB));
  s.merge_rows({}, {Tombstone{kB, "lab", "100", 3}});
  EXPECT_FALSE(s.readmit("lab", kB, "200", 3, me));
  EXPECT_TRUE(s.readmit("lab", kB, "200", 4, me));
  ASSERT_EQ(s.readmissions.size(), 1u);
  EXPECT_EQ(s.readmissions[0].lifted_stamp, "100");
  EXPECT_EQ(s.readmissions[0].lifted_epoch, 3u);
}

// The readmissions are written only when there are any, and read back.
TEST_F(RosterFiles, ReadmissionsRoundTripAndAreLeftOutWhenNone) {
  const auto path = dir_ / "roster.json";
  RosterStore s{{row("lab", kB, "b", 1)}, {}, {{kB, "lab", "150"}}};
  ASSERT_TRUE(roster::save_at(path, s));
  EXPECT_NE(slurp(path).find("\"readmissions\""), std::string::npos);
  EXPECT_EQ(roster::read_at(path), s);
  s.readmissions.clear();
  ASSERT_TRUE(roster::save_at(path, s));
  EXPECT_EQ(slurp(path).find("readmissions"), std::string::npos);
  EXPECT_EQ(roster::read_at(path), s);
}

// A roster the earlier build wrote dated the removals it took by the seed it held: an
// epoch lowered to it, or the seed held as one came without its own. The maker's word
// heals both when it comes; the file written then has the shape the earlier build reads.
TEST_F(RosterFiles, AnEarlierBuildsArrivalDatedRemovalsAreHealedByTheMakersWord) {
  const fs::path file = dir_ / "identity" / "roster.json";
  put(file, R"({"members": [], "tombstones": [)"
            R"({"pubkey_hex": ")" + kA + R"(", "subnet": "lab", "stamp": "100", "epoch": 2},)"
            R"({"pubkey_hex": ")" + kB + R"(", "subnet": "lab", "stamp": "100", "arrival_epoch": 2}]})");
  for (std::uint64_t held : {2, 3}) {
    SCOPED_TRACE(held);
    RosterStore s = roster::read_at(file);
    ASSERT_EQ(s.tombstones.size(), 2u);
    for (const auto& key : {kA, kB}) {
      Tombstone t{key, "lab", "100", 3};
      removal::date_arrival(t, held);
      EXPECT_TRUE(s.take_tombstone(t));
    }
    EXPECT_EQ(s.tombstones, (std::vector<Tombstone>{{kA, "lab", "100", 3}, {kB, "lab", "100", 3}}));
    const fs::path healed = dir_ / ("healed" + std::to_string(held) + ".json");
    ASSERT_TRUE(roster::save_at(healed, s));
    auto earlier = json::parse_record<RosterStore>(slurp(healed));
    ASSERT_TRUE(earlier) << earlier.error().message;
    EXPECT_EQ(*earlier, s);
    EXPECT_EQ(slurp(healed).find("arrival_epoch"), std::string::npos);
  }
}

}  // namespace

namespace roster_batch_test {

// The batch merge against the one-row-at-a-time rules it stands for.
TEST(RosterBatchMerge, MatchesMergingRowByRow) {
  struct Case {
    const char* what;
    std::vector<RosterEntry> held;
    std::vector<Tombstone> held_stones;
    std::vector<RosterEntry> rows;
    std::vector<Tombstone> stones;
  };
  const std::vector<Case> cases = {
      {"new rows are appended in order", {row("ops", kA, "a", 1)}, {}, {row("ops", kB, "b", 1), row("lab", kA, "a", 1)}, {}},
      {"a higher lease replaces, an equal or lower one does not",
       {row("ops", kA, "a", 5), row("ops", kB, "b", 5)},
       {},
       {row("ops", kA, "a2", 6), row("ops", kB, "b2", 5), row("ops", kB, "b3", 4)},
       {}},
      {"a pair twice in one batch: the second meets the first",
       {},
       {},
       {row("ops", kA, "a", 2), row("ops", kA, "a2", 3), row("ops", kA, "a3", 1)},
       {}},
      {"a held pair listed twice keeps the first row as the one replaced",
       {row("ops", kA, "first", 1), row("ops", kA, "second", 9)},
       {},
       {row("ops", kA, "new", 2)},
       {}},
      {"tombstones: a new pair is recorded, a later stamp of a held pair replaces it",
       {row("ops", kA, "a", 1)},
       {Tombstone{kA, "ops", "10"}},
       {},
       {Tombstone{kA, "ops", "20"}, Tombstone{kB, "ops", "30"}, Tombstone{kB, "ops", "40"}}},
  };
  for (const auto& c : cases) {
    RosterStore one{c.held, c.held_stones};
    for (const auto& r : c.rows) (void)one.upsert_member(r);
    for (const auto& t : c.stones) (void)one.take_tombstone(t);
    RosterStore batch{c.held, c.held_stones};
    batch.merge_rows(c.rows, c.stones);
    EXPECT_EQ(batch, one) << c.what;
  }
}

// A readmission against the tombstones of its pair, by their stamps, on the one-by-one
// path and on the batch path alike: the later wins, and a removal wins a tie.
TEST(RosterBatchMerge, AReadmissionAndATombstoneOfOnePairKeepTheLater) {
  using Back = Readmission;
  struct Case {
    const char* what;
    std::vector<Tombstone> held_stones;
    std::vector<Back> held_back;
    std::vector<Tombstone> stones;
    std::vector<Back> back;
    std::vector<Tombstone> want_stones;
    std::vector<Back> want_back;
  };
  // Removals made under epoch 1, readmissions under 2, unless a case says otherwise; a
  // readmission taken names the removal it lifted here.
  const auto stone = [](const char* subnet, const char* stamp, std::uint64_t epoch = 1) {
    return Tombstone{kB, subnet, stamp, epoch};
  };
  const auto back = [](const char* stamp, std::uint64_t epoch = 2) { return Back{kB, "lab", stamp, {}, epoch}; };
  const auto lifted = [](Back a, const char* stamp, std::uint64_t epoch = 1) {
    a.lifted_stamp = stamp;
    a.lifted_epoch = epoch;
    return a;
  };
  const std::vector<Case> cases = {
      {"a later readmission lifts the tombstone", {stone("lab", "100")}, {}, {}, {back("150")}, {},
       {lifted(back("150"), "100")}},
      {"an earlier one does not", {stone("lab", "200")}, {}, {}, {back("150")}, {stone("lab", "200")}, {}},
      {"nor one of the same second", {stone("lab", "150")}, {}, {}, {back("150")}, {stone("lab", "150")}, {}},
      {"a tombstone older than the readmission held is past", {}, {back("150")}, {stone("lab", "100")}, {}, {},
       {back("150")}},
      {"one of the same second or later ends it", {}, {back("150")},
       {stone("lab", "150"), Tombstone{kA, "lab", "900", 1}}, {}, {stone("lab", "150"), Tombstone{kA, "lab", "900", 1}},
       {}},
      {"of two readmissions the later stays", {}, {back("150")}, {}, {back("120"), back("180")}, {}, {back("180")}},
      {"another subnet's tombstone is not lifted", {stone("ops", "100")}, {}, {}, {back("150")}, {stone("ops", "100")},
       {back("150")}},
      {"a readmission and the tombstone it ends in one batch", {}, {}, {stone("lab", "100")}, {back("150")}, {},
       {lifted(back("150"), "100")}},
      {"a later readmission under the removal's epoch does not lift it", {stone("lab", "100", 3)}, {}, {},
       {back("150", 3)}, {stone("lab", "100", 3)}, {}},
      {"one under a newer epoch does", {stone("lab", "100", 3)}, {}, {}, {back("150", 4)}, {},
       {lifted(back("150", 4), "100", 3)}},
      {"a removal whose epoch is not known is lifted by none", {stone("lab", "100", 0)}, {}, {}, {back("150", 9)},
       {stone("lab", "100", 0)}, {}},
      {"one that names what it lifted keeps it as it came", {stone("lab", "100")}, {}, {},
       {lifted(back("150"), "90", 1)}, {}, {lifted(back("150"), "90", 1)}},
  };
  for (bool batch : {false, true}) {
    // More rows than the one-by-one path takes.
    std::vector<RosterEntry> rows;
    for (int i = 0; batch && i < 9; ++i)
      rows.push_back(row("lab", std::string(64, static_cast<char>('0' + i)), "n", 1));
    for (const auto& c : cases) {
      RosterStore s{{}, c.held_stones, c.held_back};
      s.merge_rows(rows, c.stones, c.back);
      EXPECT_EQ(s.tombstones, c.want_stones) << c.what << (batch ? " (batch)" : "");
      EXPECT_EQ(s.readmissions, c.want_back) << c.what << (batch ? " (batch)" : "");
    }
  }
}

// How a member holds a tombstone of (lab, B), by who dated it (the member that made it,
// or a peer that did not say, judged by the epoch held here as it came), the order in
// which the words on it and on B's readmission arrive, and a revoke again.
TEST(RosterBatchMerge, ATombstoneIsJudgedByTheSeedItWasMadeUnder) {
  using Back = Readmission;
  struct Word {
    std::variant<Tombstone, Back> what;
    std::uint64_t held = 2;  // the seed epoch held here as it arrives
  };
  const auto stone = [](const char* stamp, std::uint64_t epoch, std::uint64_t held = 2) {
    return Word{Tombstone{kB, "lab", stamp, epoch}, held};
  };
  const auto back = [](const char* stamp, std::uint64_t epoch) { return Word{Back{kB, "lab", stamp, {}, epoch}}; };
  // A readmission as taken where it lifted a removal of that stamp and epoch.
  const auto took = [](const char* stamp, std::uint64_t epoch, const char* lifted, std::uint64_t of) {
    return Back{kB, "lab", stamp, {}, epoch, {}, lifted, of};
  };
  struct Case {
    const char* what;
    std::vector<Word> words;
    std::vector<Tombstone> want_stones;
    std::vector<Back> want_back;
  };
  const std::vector<Case> cases = {
      {"made under epoch 1: held so", {stone("100", 1)}, {{kB, "lab", "100", 1}}, {}},
      {"no word of its seed: the epoch held as it came is noted", {stone("100", 0)}, {{kB, "lab", "100", 0, 2}}, {}},
      {"made under the seed after the one held here: held so", {stone("100", 3)}, {{kB, "lab", "100", 3}}, {}},
      {"unknown, then the same removal with its epoch: takes it", {stone("100", 0, 3), stone("100", 1, 3)},
       {{kB, "lab", "100", 1}}, {}},
      {"its epoch, then the same removal without: keeps it", {stone("100", 1), stone("100", 0, 3)},
       {{kB, "lab", "100", 1}}, {}},
      {"two epochs for one removal: the higher, which no member that passes it on lowers",
       {stone("100", 2), stone("100", 1)}, {{kB, "lab", "100", 2}}, {}},
      {"unknown twice: judged by the earlier arrival", {stone("100", 0, 2), stone("100", 0, 3)},
       {{kB, "lab", "100", 0, 2}}, {}},
      {"made under 1: lifted by a later readmission under 2", {stone("100", 1), back("150", 2)}, {},
       {took("150", 2, "100", 1)}},
      {"made under 2: not lifted by one under 2", {stone("100", 2), back("150", 2)}, {{kB, "lab", "100", 2}}, {}},
      {"unknown, come at 2: held against a readmission under 2", {stone("100", 0), back("150", 2)},
       {{kB, "lab", "100", 0, 2}}, {}},
      {"unknown, come at 3: held against one under 4", {stone("100", 0, 3), back("150", 4)}, {{kB, "lab", "100", 0, 3}},
       {}},
      {"dated by its arrival, then its epoch, then the readmission",
       {stone("100", 0, 2), stone("100", 1, 2), back("150", 2)}, {}, {took("150", 2, "100", 1)}},
      {"held while unknown, taken when offered again once the epoch is heard",
       {stone("100", 0), back("150", 2), stone("100", 1, 3), back("150", 2)}, {}, {took("150", 2, "100", 1)}},
      {"offered again by a peer that never took the readmission: stays past",
       {stone("100", 1), back("150", 2), stone("100", 0, 3), stone("100", 1, 3)}, {}, {took("150", 2, "100", 1)}},
      {"the readmission first, then the removal it lifted", {back("150", 2), stone("100", 1)}, {},
       {{kB, "lab", "150", {}, 2}}},
      {"a revoke again: the later removal replaces the earlier", {stone("100", 1), stone("200", 2)},
       {{kB, "lab", "200", 2}}, {}},
      {"an earlier removal after a later one changes nothing", {stone("200", 2), stone("100", 1)},
       {{kB, "lab", "200", 2}}, {}},
      {"a revoke again ends a readmission made before it", {stone("100", 1), back("150", 2), stone("200", 2)},
       {{kB, "lab", "200", 2}}, {}},
      {"a readmission made before the revoke again, come after it, lifts nothing",
       {stone("200", 2, 3), back("150", 3)}, {{kB, "lab", "200", 2}}, {}},
      {"one made after it, under a newer seed, does", {stone("200", 2, 3), back("250", 3)}, {},
       {took("250", 3, "200", 2)}},
      {"a revoke again relayed without its epoch, then with it", {stone("100", 1), stone("200", 0, 3), stone("200", 2, 3)},
       {{kB, "lab", "200", 2}}, {}},
  };
  for (const auto& c : cases) {
    RosterStore s;
    for (const auto& w : c.words) {
      if (const auto* t = std::get_if<Tombstone>(&w.what)) {
        auto dated = *t;
        removal::date_arrival(dated, w.held);
        s.merge_rows({}, {dated});
      } else {
        s.merge_rows({}, {}, {std::get<Back>(w.what)});
      }
    }
    EXPECT_EQ(s.tombstones, c.want_stones) << c.what;
    EXPECT_EQ(s.readmissions, c.want_back) << c.what;
  }
}

// The words on one removal of (lab, B), each come with the seed epoch held here as it
// arrives: the epoch its maker made it under, above, at or below the seed held; passed on
// without it, with it, or lower (as a member of the earlier build dated a word past the
// seed it held). In every order of arrival the maker's word stands, and the key is refused
// under that seed and every older one; a word past one seed after the one held is taken
// only up to that seed: nobody made a removal under a seed two rotations ahead of a
// member that still proves to the others.
TEST(RosterBatchMerge, AnEpochIsTheMakersWordInEveryOrderOfArrival) {
  struct Word {
    std::uint64_t epoch, held;
  };
  struct Case {
    const char* what;
    std::vector<Word> words;
    Tombstone want;
  };
  const std::vector<Case> cases = {
      {"made under the seed after the one held", {{3, 2}, {0, 2}, {3, 2}, {2, 2}}, {kB, "lab", "100", 3}},
      {"the same, the seed held meanwhile", {{3, 2}, {0, 3}, {2, 3}}, {kB, "lab", "100", 3}},
      {"made under the seed held", {{2, 2}, {0, 2}, {1, 2}}, {kB, "lab", "100", 2}},
      {"made under a seed since rotated", {{1, 2}, {0, 2}, {1, 3}, {0, 3}}, {kB, "lab", "100", 1}},
      {"passed on without it only: the earliest arrival noted", {{0, 3}, {0, 2}}, {kB, "lab", "100", 0, 2}},
      {"a word two seeds ahead is taken up to the one after the seed held", {{5, 2}, {0, 2}}, {kB, "lab", "100", 3}},
      {"and beside the maker's, the maker's stands", {{5, 2}, {3, 2}, {2, 2}}, {kB, "lab", "100", 3}},
  };
  for (const auto& c : cases) {
    std::vector<std::size_t> order(c.words.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    do {
      std::string trace = c.what;
      RosterStore s;
      for (auto i : order) {
        Tombstone t{kB, "lab", "100", c.words[i].epoch};
        removal::date_arrival(t, c.words[i].held);
        s.merge_rows({}, {t});
        trace += " " + std::to_string(c.words[i].epoch) + "@" + std::to_string(c.words[i].held);
      }
      EXPECT_EQ(s.tombstones, std::vector<Tombstone>{c.want}) << trace;
      // One whose epoch no word gave is refused under every seed.
      const auto judged = std::min<std::uint64_t>(removal::judged_epoch(c.want), 1000);
      EXPECT_TRUE(s.shut_out_at("lab", kB, judged)) << trace;
      EXPECT_EQ(s.shut_out_at("lab", kB, judged + 1), c.want.epoch == 0) << trace;
    } while (std::next_permutation(order.begin(), order.end()));
  }
}

// A word held back by the bound is taken in full once this node holds the seed before
// the one it names: the key is then refused under that seed too.
TEST(RosterBatchMerge, AWordPastTheBoundIsTakenWhenTheSeedBeforeItIsHeld) {
  RosterStore s;
  auto word = [&](std::uint64_t held) {
    Tombstone t{kB, "lab", "100", 5};
    removal::date_arrival(t, held);
    return s.take_tombstone(t);
  };
  EXPECT_TRUE(word(2));
  EXPECT_EQ(s.tombstones, (std::vector<Tombstone>{{kB, "lab", "100", 3}}));
  EXPECT_FALSE(word(2)) << "the same word again changes nothing";
  EXPECT_FALSE(s.shut_out_at("lab", kB, 4));
  EXPECT_TRUE(word(4));
  EXPECT_EQ(s.tombstones, (std::vector<Tombstone>{{kB, "lab", "100", 5}}));
  EXPECT_TRUE(s.shut_out_at("lab", kB, 5));
  EXPECT_FALSE(s.shut_out_at("lab", kB, 6));
}

TEST(RosterBatchMerge, ManyRowsWithLongKeysKeepEveryRowIntact) {
  // Enough rows to move the vector's storage, with keys past any short-string buffer.
  RosterStore held;
  std::vector<RosterEntry> rows;
  for (int i = 0; i < 500; ++i) {
    const std::string key = std::string(60, 'c') + std::to_string(1000 + i);
    if (i % 2) held.members.push_back(row("ops", key, "old", 1));
    rows.push_back(row("ops", key, "new", 2));
  }
  RosterStore one = held;
  for (const auto& r : rows) (void)one.upsert_member(r);
  held.merge_rows(rows, {});
  EXPECT_EQ(held, one);
  EXPECT_EQ(held.members.size(), 500u);
}

}  // namespace roster_batch_test
