/*
 * Checks the subnet store at three levels: the JSON text of its records, the operations on a
 * SubnetStore held in memory, and the functions that keep it in a file. The record tests parse
 * text into structs and compare exact output and error messages, so field order and wording are
 * part of what is fixed here. The store tests pass one SubnetStore through successive calls, and
 * later checks depend on the epochs and seeds left by earlier ones. The file tests run in a
 * temporary directory of their own and cover damaged files, failed saves and writers that compete
 * for the same path.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "proto/json_codec.hpp"
#include "store/trust/subnet.hpp"
#include "store/trust/subnet_records.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace {
namespace subnet_test {

using namespace qel::store;
namespace json = qel::proto::json;
namespace fs = std::filesystem;

// Two different seeds of 40 hex digits each, so a test notices when one lands in the other's
// field. They are in lower case because seed_hex() writes lower case and the tests compare its
// output with them directly.
const std::string kSeedA = "00112233445566778899aabbccddeeff00112233";
const std::string kSeedB = "ffeeddccbbaa99887766554433221100ffeeddcc";

// Returns the reader's message, or "<read>" when the text parses. That lets a table of cases keep
// successes and failures in the same string column.
template <class T>
std::string subnet_error_of(std::string_view text) {
  auto r = json::parse_record<T>(text);
  if (r) return "<read>";
  return r.error().message;
}

using qel::test::slurp;

using qel::test::put;

// Gives each file test its own directory. The TempDir sits in an optional so that it is built in
// SetUp, where a failed ASSERT keeps the test body from running, and is destroyed in TearDown.
class SubnetFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_.emplace("qel-subnet");
    ASSERT_TRUE(tmp_->made());
    dir_ = tmp_->path();
  }
  void TearDown() override { tmp_.reset(); }
  std::optional<qel::test::TempDir> tmp_;
  fs::path dir_;
};

// Builds a record without going through create(), so neither the name nor the seed is checked;
// tests rely on this to plant reserved names and malformed seeds such as "xyz". The optional
// fields stay unset, and `created` is fixed so that no clock is involved.
SubnetRecord record(std::string name, std::string seed, std::uint64_t epoch = 0) {
  SubnetRecord r;
  r.name = std::move(name);
  r.seed_hex = std::move(seed);
  r.epoch = epoch;
  r.created = "0";
  return r;
}

// The parse result is dereferenced without a check, so the argument must be valid seed hex of 40
// digits.
qel::store::Seed seed_of(const std::string& hex) { return *subnet::parse_seed_hex(hex); }

// Upper-case digits fail on purpose: stored seeds are expected in lower case. The cast matters
// because std::isdigit is undefined for negative char values.
bool is_lower_hex40(const std::string& s) {
  return s.size() == 40 && std::all_of(s.begin(), s.end(), [](char c) {
           return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f');
         });
}

// ---- the records ----

TEST(SubnetRecords, EmptyObjectsReadAsEmptyStores) {
  EXPECT_EQ(parse_subnet_store("{}").value(), SubnetStore{});
  EXPECT_EQ(parse_roster_store("{}").value(), RosterStore{});
  // The roster can also be read from an array with no elements, since both of its lists fall back
  // to empty.
  EXPECT_EQ(parse_roster_store("[]").value(), RosterStore{});
  EXPECT_EQ(parse_contact_ledger("{}").value(), ContactLedger{});
  EXPECT_EQ(subnet_store_text(SubnetStore{}), "{\n  \"subnets\": []\n}");
  EXPECT_EQ(roster_store_text(RosterStore{}), "{\n  \"members\": [],\n  \"tombstones\": []\n}");
  // The ledger is written compactly on one line, whereas the two stores above are indented by two
  // spaces.
  EXPECT_EQ(contact_ledger_text(ContactLedger{}), R"({"rows":[]})");
}

TEST(SubnetRecords, MinimalRecordIsWrittenWithFiveMembers) {
  // The unknown member holds nested arrays and objects, so the reader has to skip a whole value
  // and still find the end of the record.
  auto s = parse_subnet_store(R"({"subnets": [{"name": "lab", "seed_hex": ")" + kSeedA +
                              R"(", "epoch": 0, "created": "1700000000", "unknown": [{"x": [1]}]}]})");
  ASSERT_TRUE(s.has_value()) << s.error().text();
  ASSERT_EQ(s->subnets.size(), 1u);
  const auto& r = s->subnets[0];
  EXPECT_FALSE(r.prev_seed_hex || r.admin_seed_hex || r.mode || r.declared_seen || r.user);
  EXPECT_FALSE(r.hide_new_endpoints);
  // Unset optional fields are left out rather than written as null, while hide_new_endpoints is
  // written even when false. That leaves name, seed_hex, epoch, created and the flag.
  EXPECT_EQ(subnet_store_text(*s), "{\n  \"subnets\": [\n    {\n      \"name\": \"lab\",\n      \"seed_hex\": \"" +
                                       kSeedA +
                                       "\",\n      \"epoch\": 0,\n      \"created\": \"1700000000\",\n"
                                       "      \"hide_new_endpoints\": false\n    }\n  ]\n}");
}

TEST(SubnetRecords, EveryFieldRoundTripsInDeclarationOrder) {
  // The initializer is positional, so it follows the declaration order, as do the JSON text and
  // the array form. Moving a field in the struct would change all three. The previous and admin
  // seeds differ, so swapping them would show.
  SubnetRecord r{"lab", kSeedA, 3, kSeedB, kSeedA, Mode::Closed, DeclaredSeen{Mode::Open, 99}, "u",
                 "17", true};
  const std::string text = json::to_compact_record(r);
  EXPECT_EQ(text, R"({"name":"lab","seed_hex":")" + kSeedA + R"(","epoch":3,"prev_seed_hex":")" + kSeedB +
                      R"(","admin_seed_hex":")" + kSeedA +
                      R"(","mode":"closed","declared_seen":{"mode":"open","seen_ms":99},"user":"u","created":"17","hide_new_endpoints":true})");
  auto back = json::parse_record<SubnetRecord>(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, r);
}

// In an object `user` may be absent, but in an array its place must be filled, if only with null.
// Counting from zero, `user` is element 7, `created` is 8 and the flag is 9; the flag alone may be
// dropped from the end.
TEST(SubnetRecords, ArrayFormNeedsUserButNotTheFlag) {
  struct Case {
    std::string text;
    std::string outcome;
  };
  // Seven elements stop just before `user` and eight just before `created`, so both fail. Nine are
  // enough, and the flag then reads as false. With eleven, the reader has its ten fields and finds
  // more text where the array should close.
  const std::vector<Case> cases{
      {R"(["lab", "s"])", "invalid length 2, expected struct SubnetRecord with 10 elements"},
      {R"(["lab", "s", 1, null, null, null, null])",
       "invalid length 7, expected struct SubnetRecord with 10 elements"},
      {R"(["lab", "s", 1, null, null, null, null, null])",
       "invalid length 8, expected struct SubnetRecord with 10 elements"},
      {R"(["lab", "s", 1, null, null, "open", null, null, "5"])", "<read>"},
      {R"(["lab", "s", 1, null, null, null, null, null, "5", true, 0])", "trailing characters"},
  };
  for (auto& c : cases) EXPECT_EQ(subnet_error_of<SubnetRecord>(c.text), c.outcome) << c.text;
  auto nine = json::parse_record<SubnetRecord>(R"(["lab", "s", 1, null, null, "open", null, null, "5"])");
  ASSERT_TRUE(nine.has_value());
  EXPECT_EQ(nine->mode, Mode::Open);
  EXPECT_FALSE(nine->hide_new_endpoints);
}

// A short array names the position of the first field that cannot be left out, which
// is more than the elements given when defaulted fields come before it.
// Disabled until the shared array-form reader counts that position.
TEST(SubnetRecords, ShortArrayNamesTheFirstRequiredFieldsPosition) {
  EXPECT_EQ(subnet_error_of<SubnetRecord>(R"(["lab", "s", 1])"),
            "invalid length 7, expected struct SubnetRecord with 10 elements");
  EXPECT_EQ(subnet_error_of<SubnetRecord>(R"(["lab", "s", 1, null, null])"),
            "invalid length 7, expected struct SubnetRecord with 10 elements");
}

TEST(SubnetRecords, Faults) {
  // Holds three of the four required fields and no braces. Closing it at once leaves `created`
  // missing, and each case can append its own members.
  const std::string base = R"("name": "lab", "seed_hex": "s", "epoch": 1)";
  struct Case {
    std::string text;
    std::string message;
  };
  // When several required fields are absent, the first in declaration order is named: an object
  // with only seed_hex reports `name`, not `epoch` or `created`. A repeated field is an error even
  // if both values are null. The flag refuses null, unlike the optional fields. The seed "s" draws
  // no complaint, because reading a record does not check that seeds are hex.
  const std::vector<Case> cases{
      {"{" + base + "}", "missing field `created`"},
      {R"({"name": "lab", "seed_hex": "s", "created": "1"})", "missing field `epoch`"},
      {R"({"seed_hex": "s"})", "missing field `name`"},
      {"{" + base + R"(, "created": "1", "name": "x"})", "duplicate field `name`"},
      {"{" + base + R"(, "created": "1", "prev_seed_hex": null, "prev_seed_hex": null})",
       "duplicate field `prev_seed_hex`"},
      {R"({"name": "lab", "seed_hex": "s", "epoch": -1, "created": "1"})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"name": "lab", "seed_hex": "s", "epoch": 1.5, "created": "1"})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"name": "lab", "seed_hex": "s", "epoch": "1", "created": "1"})",
       "invalid type: string \"1\", expected u64"},
      {"{" + base + R"(, "created": 1})", "invalid type: integer `1`, expected a string"},
      {"{" + base + R"(, "created": "1", "hide_new_endpoints": null})",
       "invalid type: null, expected a boolean"},
      {"{" + base + R"(, "created": "1", "mode": "Open"})",
       "unknown variant `Open`, expected `open` or `closed`"},
      {"{" + base + R"(, "created": "1", "declared_seen": {"seen_ms": 1}})", "missing field `mode`"},
      {R"("lab")", "invalid type: string \"lab\", expected struct SubnetRecord"},
  };
  for (auto& c : cases) EXPECT_EQ(subnet_error_of<SubnetRecord>(c.text), c.message) << c.text;

  // One more than the largest u64 is no longer an integer to the reader.
  EXPECT_EQ(subnet_error_of<SubnetRecord>(
                R"({"name": "lab", "seed_hex": "s", "epoch": 18446744073709551616, "created": "1"})")
                .rfind("invalid type: floating point `", 0),
            0u);
  // The largest u64 must come through exactly. Passing it through a double would round it up to
  // 18446744073709551616.
  auto big = json::parse_record<SubnetRecord>(
      R"({"name": "lab", "seed_hex": "s", "epoch": 18446744073709551615, "created": "1"})");
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->epoch, 18446744073709551615ull);
}

TEST(SubnetRecords, OptionalFieldsAcceptNull) {
  // An enum value may also be written as an object with one member whose value is null, so
  // {"open": null} reads the same as "open".
  auto r = json::parse_record<SubnetRecord>(
      R"({"name": "lab", "seed_hex": "s", "epoch": 1, "created": "1", "user": null, "mode": {"open": null},
          "declared_seen": null})");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_FALSE(r->user.has_value());
  EXPECT_FALSE(r->declared_seen.has_value());
  EXPECT_EQ(r->mode, Mode::Open);
  // A missing seen_ms reads as 0, but `mode` has no default, which is why the empty array below is
  // refused.
  auto d = json::parse_record<DeclaredSeen>(R"({"mode": "closed"})");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(*d, (DeclaredSeen{Mode::Closed, 0}));
  EXPECT_EQ(subnet_error_of<DeclaredSeen>("[]"), "invalid length 0, expected struct DeclaredSeen with 2 elements");
}

// ---- the store ----

TEST(SubnetStore, ErrorTexts) {
  using K = subnet::SubnetStoreError::Kind;
  // The extra parentheses are needed because the preprocessor does not treat braces as grouping:
  // the comma inside the initializer would otherwise split the macro's arguments.
  EXPECT_EQ((subnet::SubnetStoreError{K::AlreadyExists, "lab"}).text(), "subnet already exists: lab");
  EXPECT_EQ((subnet::SubnetStoreError{K::NotFound, "lab"}).text(), "subnet not found: lab");
  EXPECT_EQ((subnet::SubnetStoreError{K::Io, "boom"}).text(), "subnet store io: boom");
  EXPECT_EQ((subnet::SubnetStoreError{K::ReservedName, "a:b"}).text(),
            "subnet name may not contain ':' (reserved): a:b");
}

TEST(SubnetStore, CreateRefusesReservedNamesFirstThenDuplicates) {
  SubnetStore s;
  // Placed in the store directly, since create() would refuse it. The name is now both reserved
  // and taken, so the error shows which check comes first.
  s.subnets.push_back(record("a:b", kSeedA, 1));
  auto reserved = subnet::create(s, "a:b", std::nullopt);
  ASSERT_FALSE(reserved.has_value());
  EXPECT_EQ(reserved.error().text(), "subnet name may not contain ':' (reserved): a:b");

  ASSERT_TRUE(subnet::create(s, "lab", Mode::Closed).has_value());
  auto dup = subnet::create(s, "lab", std::nullopt);
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().text(), "subnet already exists: lab");
  auto dup2 = subnet::create_with_seed(s, "lab", seed_of(kSeedA), 4, std::nullopt, std::nullopt);
  ASSERT_FALSE(dup2.has_value());
  EXPECT_EQ(dup2.error().kind, subnet::SubnetStoreError::Kind::AlreadyExists);
  // Neither refused call may leave a second "lab" behind.
  EXPECT_EQ(std::count_if(s.subnets.begin(), s.subnets.end(), [](auto& r) { return r.name == "lab"; }), 1);
}

// A subnet's name is also its registry file's name: only one plain path segment will do,
// whether the subnet is minted here or joined from another machine.
TEST(SubnetStore, NamesThatAreNotOnePlainFileNameAreRefusedAtMintAndJoin) {
  struct Case {
    std::string name;
    const char* why;  // empty when the name is fine
  };
  // The name with a NUL needs its explicit length of 3. Built from the literal alone, the string
  // would end at the NUL and become "a", which is an acceptable name.
  const std::vector<Case> cases = {
      {"office", ""},
      {"a.b", ""},
      {"with space", ""},
      {"heard", ""},
      {"", "a subnet needs a name"},
      {"a/b", "'/' or '\\'"},
      {"a\\b", "'/' or '\\'"},
      {std::string("a\0b", 3), "NUL"},
      {".", "'.' and '..'"},
      {"..", "'.' and '..'"},
      {".hidden", "begin with '.'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SubnetStore s;
    auto minted = subnet::create(s, c.name, std::nullopt);
    auto joined = subnet::create_with_seed(s, c.name, seed_of(kSeedA), 2, std::nullopt, std::nullopt);
    // For a good name only the minted result is checked: create() has already put the name into
    // this store, so the join that follows meets a duplicate.
    if (!*c.why) {
      EXPECT_TRUE(subnet::check_name(c.name));
      EXPECT_TRUE(minted);
      continue;
    }
    for (const auto* r : {&minted, &joined}) {
      ASSERT_FALSE(r->has_value());
      EXPECT_EQ(r->error().kind, subnet::SubnetStoreError::Kind::UnsafeName);
      EXPECT_NE(r->error().text().find(c.why), std::string::npos) << r->error().text();
      // The message must not carry the raw NUL from the name, since anything that prints it as a C
      // string would stop there.
      EXPECT_EQ(r->error().text().find('\0'), std::string::npos);
    }
    EXPECT_TRUE(s.subnets.empty());
  }
}

// A minted subnet starts at epoch 1 with two different seeds, one for the subnet and one for its
// admin. The mode is stored as passed, and `created` is a string of decimal digits.
TEST(SubnetStore, NewSubnetHasFreshDistinctSeedsAndEpochOne) {
  SubnetStore s;
  auto r = subnet::create(s, "lab", Mode::Open);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->epoch, 1u);
  EXPECT_TRUE(is_lower_hex40(r->seed_hex)) << r->seed_hex;
  ASSERT_TRUE(r->admin_seed_hex.has_value());
  EXPECT_TRUE(is_lower_hex40(*r->admin_seed_hex));
  EXPECT_NE(r->seed_hex, *r->admin_seed_hex);
  EXPECT_FALSE(r->prev_seed_hex.has_value());
  EXPECT_FALSE(r->declared_seen.has_value());
  EXPECT_FALSE(r->user.has_value());
  EXPECT_FALSE(r->hide_new_endpoints);
  EXPECT_EQ(r->mode, Mode::Open);
  EXPECT_FALSE(r->created.empty());
  EXPECT_TRUE(std::all_of(r->created.begin(), r->created.end(), ::isdigit)) << r->created;
  ASSERT_EQ(s.subnets.size(), 1u);
  // What create() returns has to match what it stored, so callers can use the result without
  // looking the record up again.
  EXPECT_EQ(s.subnets[0], *r);
  EXPECT_TRUE(r->seed().has_value());
  EXPECT_TRUE(r->admin_seed().has_value());

  // Joining keeps the seed and epoch it is handed instead of minting a seed and starting at 1. If
  // no admin seed is given, none is made up, as the "bare" subnet below shows.
  auto joined = subnet::create_with_seed(s, "mesh", seed_of(kSeedA), 7, seed_of(kSeedB), std::nullopt);
  ASSERT_TRUE(joined.has_value());
  EXPECT_EQ(joined->seed_hex, kSeedA);
  EXPECT_EQ(joined->epoch, 7u);
  EXPECT_EQ(joined->admin_seed_hex, kSeedB);
  EXPECT_FALSE(joined->mode.has_value());
  auto no_admin = subnet::create_with_seed(s, "bare", seed_of(kSeedA), 2, std::nullopt, Mode::Closed);
  ASSERT_TRUE(no_admin.has_value());
  EXPECT_FALSE(no_admin->admin_seed_hex.has_value());
}

// Each rotation moves the current seed to prev_seed_hex and adds one to the epoch. From epoch 1
// with seed `first`, the first call gives epoch 2 with `first` as previous; the next gives epoch 3
// with `second` as previous, and `first` is gone from the record.
TEST(SubnetStore, RotationKeepsOnlyTheLastPreviousSeed) {
  SubnetStore s;
  auto r = subnet::create(s, "lab", std::nullopt);
  ASSERT_TRUE(r.has_value());
  // Both values are copied now because the rotations below change the stored record.
  const std::string first = r->seed_hex;
  const std::string admin = *r->admin_seed_hex;

  auto once = subnet::rotate_seed(s, "lab", std::nullopt);
  ASSERT_TRUE(once.has_value());
  EXPECT_EQ(once->prev_seed_hex, first);
  EXPECT_EQ(once->epoch, 2u);
  EXPECT_NE(once->seed_hex, first);
  // Passing no admin seed keeps the current one; the second rotation passes kSeedB, which replaces
  // it.
  EXPECT_EQ(once->admin_seed_hex, admin);
  // The previous seed comes paired with the epoch it belonged to, which is the current epoch less
  // one: 2 - 1 = 1.
  auto prev = once->previous_seed();
  ASSERT_TRUE(prev.has_value());
  EXPECT_EQ(prev->first, seed_of(first));
  EXPECT_EQ(prev->second, 1u);

  const std::string second = once->seed_hex;
  auto twice = subnet::rotate_seed(s, "lab", seed_of(kSeedB));
  ASSERT_TRUE(twice.has_value());
  EXPECT_EQ(twice->prev_seed_hex, second);
  EXPECT_EQ(twice->epoch, 3u);
  EXPECT_EQ(twice->admin_seed_hex, kSeedB);
  EXPECT_EQ(*subnet::find_record(s, "lab"), *twice);

  auto missing = subnet::rotate_seed(s, "nope", std::nullopt);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "subnet not found: nope");
}

// Seeds are kept as text and decoded when asked for, so a record can hold malformed ones. The
// queries then give no value instead of failing.
TEST(SubnetStore, SeedQueriesGiveNoneForMalformedText) {
  SubnetRecord r = record("lab", "xyz", 0);
  r.prev_seed_hex = kSeedA;
  r.admin_seed_hex = "short";
  EXPECT_FALSE(r.seed().has_value());
  // The previous seed is valid hex here, so the epoch alone decides. Epoch 0 has nothing before
  // it, and subtracting one from an unsigned zero would wrap to the largest u64. At epoch 5 the
  // same seed is reported with epoch 4.
  EXPECT_FALSE(r.previous_seed().has_value()) << "epoch 0 has no previous generation";
  EXPECT_FALSE(r.admin_seed().has_value());
  r.epoch = 5;
  ASSERT_TRUE(r.previous_seed().has_value());
  EXPECT_EQ(r.previous_seed()->second, 4u);
  r.prev_seed_hex = "not hex";
  EXPECT_FALSE(r.previous_seed().has_value());
}

// A subnet seed is taken only with a strictly higher epoch. The record stands at 4, so offers at 4
// and 3 return false and change nothing, while 5 is taken and the old seed becomes the previous
// one. The bool tells whether the store changed; an unknown name is an error, not false.
TEST(SubnetStore, AdoptingAMembersSeedOnlyMovesForward) {
  SubnetStore s;
  ASSERT_TRUE(subnet::create_with_seed(s, "lab", seed_of(kSeedA), 4, seed_of(kSeedA), std::nullopt));
  EXPECT_EQ(subnet::adopt_seed(s, "lab", seed_of(kSeedB), 4), false);
  EXPECT_EQ(subnet::adopt_seed(s, "lab", seed_of(kSeedB), 3), false);
  EXPECT_EQ(s.subnets[0].seed_hex, kSeedA);
  EXPECT_FALSE(s.subnets[0].prev_seed_hex.has_value());
  EXPECT_EQ(subnet::adopt_seed(s, "lab", seed_of(kSeedB), 5), true);
  EXPECT_EQ(s.subnets[0].seed_hex, kSeedB);
  EXPECT_EQ(s.subnets[0].prev_seed_hex, kSeedA);
  EXPECT_EQ(s.subnets[0].epoch, 5u);
  EXPECT_EQ(subnet::adopt_seed(s, "x", seed_of(kSeedB), 9).error().kind,
            subnet::SubnetStoreError::Kind::NotFound);

  // Admin seeds: a lower epoch never wins, the same seed changes nothing.
  EXPECT_EQ(subnet::adopt_admin_seed(s, "lab", seed_of(kSeedB), 4), false);
  EXPECT_EQ(s.subnets[0].admin_seed_hex, kSeedA);
  EXPECT_EQ(subnet::adopt_admin_seed(s, "lab", seed_of(kSeedA), 5), false);
  // An equal epoch is enough for a different admin seed, unlike adopt_seed, which refused an equal
  // epoch above. The record is at epoch 5 by now.
  EXPECT_EQ(subnet::adopt_admin_seed(s, "lab", seed_of(kSeedB), 5), true);
  EXPECT_EQ(s.subnets[0].admin_seed_hex, kSeedB);
  EXPECT_EQ(subnet::adopt_admin_seed(s, "lab", seed_of(kSeedA), 6), true);
  EXPECT_EQ(subnet::adopt_admin_seed(s, "x", seed_of(kSeedA), 6).error().kind,
            subnet::SubnetStoreError::Kind::NotFound);
}

TEST(SubnetStore, DeclaredModes) {
  SubnetStore s;
  ASSERT_TRUE(subnet::create(s, "own", Mode::Closed));
  ASSERT_TRUE(subnet::create(s, "free", std::nullopt));
  // This reference is taken after both subnets exist, because adding another could reallocate the
  // vector and leave it dangling.
  auto& own = s.subnets[0];

  // The declaration equal to our own mode clears what was seen.
  EXPECT_EQ(subnet::note_declared_mode(s, "own", Mode::Closed, 10), false);
  EXPECT_EQ(subnet::note_declared_mode(s, "own", Mode::Open, 10), true);
  EXPECT_EQ(own.declared_seen, (DeclaredSeen{Mode::Open, 10}));
  EXPECT_EQ(subnet::note_declared_mode(s, "own", Mode::Open, 10), false);  // same mode, same time
  EXPECT_EQ(subnet::note_declared_mode(s, "own", Mode::Open, 11), true);   // another time
  EXPECT_EQ(own.declared_seen, (DeclaredSeen{Mode::Open, 11}));
  EXPECT_EQ(subnet::note_declared_mode(s, "own", Mode::Closed, 12), true);
  EXPECT_FALSE(own.declared_seen.has_value());

  // Without an own mode every declaration is kept.
  EXPECT_EQ(subnet::note_declared_mode(s, "free", Mode::Closed, 5), true);
  EXPECT_EQ(subnet::note_declared_mode(s, "free", Mode::Open, 5), true);  // same time, other mode
  EXPECT_EQ(s.subnets[1].declared_seen, (DeclaredSeen{Mode::Open, 5}));

  // Adopting moves the declared mode into the subnet's own mode and clears the sighting.
  auto adopted = subnet::adopt_declared_mode(s, "free");
  ASSERT_TRUE(adopted.has_value());
  EXPECT_EQ(*adopted, Mode::Open);
  EXPECT_EQ(s.subnets[1].mode, Mode::Open);
  EXPECT_FALSE(s.subnets[1].declared_seen.has_value());
  // With no declaration waiting, the call succeeds but holds an empty optional, and the mode stays
  // as it was. That is distinct from an unknown subnet, which is an error.
  auto nothing = subnet::adopt_declared_mode(s, "free");
  ASSERT_TRUE(nothing.has_value());
  EXPECT_FALSE(nothing->has_value());
  EXPECT_EQ(s.subnets[1].mode, Mode::Open);
  EXPECT_EQ(subnet::note_declared_mode(s, "x", Mode::Open, 1).error().kind,
            subnet::SubnetStoreError::Kind::NotFound);
  EXPECT_EQ(subnet::adopt_declared_mode(s, "x").error().kind, subnet::SubnetStoreError::Kind::NotFound);
}

// Hex is accepted in either case and written back in lower case, so a seed given in capitals comes
// out with the same text as kSeedB.
TEST(SubnetStore, ParseSeedHex) {
  EXPECT_EQ(subnet::parse_seed_hex(kSeedA), seed_of(kSeedA));
  std::string upper = kSeedB;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  ASSERT_TRUE(subnet::parse_seed_hex(upper).has_value());
  EXPECT_EQ(*subnet::parse_seed_hex(upper), seed_of(kSeedB));
  EXPECT_EQ(subnet::seed_hex(*subnet::parse_seed_hex(upper)), kSeedB);
  // The first two are one digit short and one too long. The leading space and the "0x" ending keep
  // the length at exactly 40, so a length check alone would let them through, as would a number
  // parser that skips spaces.
  for (std::string bad : {kSeedA.substr(0, 39), kSeedA + "0", std::string(39, '0') + "g", std::string(),
                          " " + kSeedA.substr(1), kSeedA.substr(0, 38) + "0x"})
    EXPECT_FALSE(subnet::parse_seed_hex(bad).has_value()) << bad;
  EXPECT_NE(subnet::new_seed(), subnet::new_seed());
}

// Lookup returns the first match, the one with seed "1", while removal drops every record of that
// name. Both "lab" entries go at once, "Lab" stays because case counts, and a second removal
// reports false.
TEST(SubnetStore, FindAndRemoveCompareNamesExactly) {
  SubnetStore s;
  s.subnets = {record("lab", "1"), record("Lab", "2"), record("lab", "3")};
  ASSERT_NE(subnet::find_record(s, "lab"), nullptr);
  EXPECT_EQ(subnet::find_record(s, "lab")->seed_hex, "1");
  EXPECT_EQ(subnet::find_record(s, "LAB"), nullptr);
  EXPECT_TRUE(subnet::remove_record(s, "lab"));
  ASSERT_EQ(s.subnets.size(), 1u);
  EXPECT_EQ(s.subnets[0].name, "Lab");
  EXPECT_FALSE(subnet::remove_record(s, "lab"));
}

// ---- the file ----

TEST_F(SubnetFiles, SaveCreatesDirectoriesAndWritesPrettyJsonWithoutFinalNewline) {
  const fs::path file = dir_ / "identity" / "subnet.json";
  SubnetStore s;
  ASSERT_TRUE(subnet::create_with_seed(s, "lab", seed_of(kSeedA), 1, std::nullopt, Mode::Open));
  // create_with_seed() fills in `created` itself, so it is overwritten here to make the expected
  // file text constant.
  s.subnets[0].created = "1700000000";
  ASSERT_TRUE(subnet::save_store_at(file, s).has_value());
  EXPECT_EQ(slurp(file), "{\n  \"subnets\": [\n    {\n      \"name\": \"lab\",\n      \"seed_hex\": \"" + kSeedA +
                             "\",\n      \"epoch\": 1,\n      \"mode\": \"open\",\n      \"created\": \"1700000000\",\n"
                             "      \"hide_new_endpoints\": false\n    }\n  ]\n}");
  EXPECT_EQ(subnet::read_store_at(file), s);
  // No temporary file is left beside it.
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(file.parent_path())) names.push_back(e.path().filename().string());
  // The exact list also shows that a plain save leaves no lock file; modify_at() does create one.
  EXPECT_EQ(names, std::vector<std::string>{"subnet.json"});
}

// Reading cannot tell a missing store from a broken one: every failure gives an empty store.
// Callers that need the difference ask damage_at(). The third text is valid JSON but lacks the
// required `created`.
TEST_F(SubnetFiles, UnreadableFilesReadAsEmpty) {
  const fs::path file = dir_ / "subnet.json";
  EXPECT_EQ(subnet::read_store_at(file), SubnetStore{});  // missing
  for (std::string text : {std::string(""), std::string("not json"),
                           std::string(R"({"subnets": [{"name": "lab", "seed_hex": "s", "epoch": 1}]})"),
                           std::string(R"({"subnets": []} trailing)")}) {
    put(file, text);
    EXPECT_EQ(subnet::read_store_at(file), SubnetStore{}) << text;
  }
  // The plain file has to go first, since create_directories() fails when the path exists and is
  // not a directory.
  fs::remove(file);
  fs::create_directories(file);  // a directory where the file should be
  EXPECT_EQ(subnet::read_store_at(file), SubnetStore{});
}

// A file that is there but does not read holds seeds that exist nowhere else: it is
// reported as damaged, and neither a save nor a locked change writes over it.
TEST_F(SubnetFiles, ADamagedFileIsReportedAndNeverWrittenOver) {
  const fs::path file = dir_ / "identity" / "subnet.json";
  EXPECT_EQ(subnet::damage_at(file), std::nullopt);  // missing is no damage
  // Here even the parent directory does not exist, and that too counts as missing rather than
  // damaged.
  EXPECT_EQ(subnet::damage_at(dir_ / "plain" / "subnet.json"), std::nullopt);
  SubnetStore good;
  ASSERT_TRUE(subnet::create(good, "lab", std::nullopt));
  ASSERT_TRUE(subnet::save_store_at(file, good));
  EXPECT_EQ(subnet::damage_at(file), std::nullopt);

  // Sixty characters end right after the key "seed_hex", so the text stops inside the first
  // record, before any digit of the seed.
  const std::string damaged = slurp(file).substr(0, 60);  // cut short: seed text and all
  const std::string cases[] = {damaged, "not json", R"({"subnets": [{"name": "lab", "seed_hex": "s", "epoch": 1}]})"};
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    put(file, text);
    auto damage = subnet::damage_at(file);
    ASSERT_TRUE(damage);
    // The message names the file and then gives a detail that varies with the damage, so only the
    // part up to the detail is compared.
    EXPECT_EQ(damage->rfind("subnet store unreadable at " + file.string() + ": ", 0), 0u) << *damage;
    EXPECT_EQ(subnet::read_store_at(file), SubnetStore{});

    auto saved = subnet::save_store_at(file, good);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().kind, subnet::SubnetStoreError::Kind::Unreadable);
    EXPECT_EQ(saved.error().text(), *damage);
    // The callback must not run at all. read_store_at() gives an empty store for such a file, so a
    // change based on it would save just "other" in place of what was there.
    bool called = false;
    auto changed = subnet::modify_at(file, [&](SubnetStore& s) -> subnet::Result<bool> {
      called = true;
      return subnet::create(s, "other", std::nullopt).has_value();
    });
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().kind, subnet::SubnetStoreError::Kind::Unreadable);
    EXPECT_FALSE(called);
    // After both refusals the file still has exactly the bytes put there, so it can be recovered
    // by hand.
    EXPECT_EQ(slurp(file), text);
  }
  // Moved aside on purpose, the store starts afresh.
  fs::rename(file, dir_ / "identity" / "subnet.json.bad");
  EXPECT_TRUE(subnet::save_store_at(file, good));
}

// A plain file standing where the directory should be makes the save fail without relying on
// permissions, which would not stop a privileged user.
TEST_F(SubnetFiles, SaveFailureIsAnIoErrorAndLeavesTheFile) {
  const fs::path blocker = dir_ / "identity";
  put(blocker, "a plain file where the directory should be");
  auto r = subnet::save_store_at(blocker / "subnet.json", SubnetStore{});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, subnet::SubnetStoreError::Kind::Io);
  EXPECT_EQ(r.error().text().rfind("subnet store io: ", 0), 0u) << r.error().text();

  // A target that is a directory cannot be replaced; what was there stays.
  const fs::path file = dir_ / "other" / "subnet.json";
  // The inner directory keeps the target from being empty, so a rename cannot replace it, and its
  // survival shows that the failed save did not clear the path first.
  fs::create_directories(file / "keep");
  auto r2 = subnet::save_store_at(file, SubnetStore{});
  ASSERT_FALSE(r2.has_value());
  EXPECT_TRUE(fs::is_directory(file / "keep"));
}

TEST_F(SubnetFiles, LoadAndSaveUseTheStateHome) {
  ::setenv("QEL_HOME", dir_.c_str(), 1);
  SubnetStore s;
  ASSERT_TRUE(subnet::create(s, "lab", std::nullopt));
  // save_store() and load_store() take no path; they find identity/subnet.json under the directory
  // named by QEL_HOME.
  ASSERT_TRUE(subnet::save_store(s).has_value());
  EXPECT_TRUE(fs::exists(dir_ / "identity" / "subnet.json"));
  EXPECT_EQ(subnet::load_store(), s);
  ::unsetenv("QEL_HOME");
}

// The callback's result decides what happens to the file: true saves the store, false leaves the
// file alone, and an error is handed back to the caller with nothing saved.
TEST_F(SubnetFiles, ModifySavesOnlyWhenChangedAndPassesErrorsThrough) {
  const fs::path file = dir_ / "identity" / "subnet.json";
  auto none = subnet::modify_at(file, [](SubnetStore&) -> subnet::Result<bool> { return false; });
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(fs::exists(file));
  // Taking the lock creates the lock file, and the directory for it, even when the change turns
  // out to be nothing and no store is written.
  EXPECT_TRUE(fs::exists(subnet::lock_path_for(file)));
  EXPECT_EQ(subnet::lock_path_for(file), dir_ / "identity" / "subnet.json.lock");

  auto made = subnet::modify_at(file, [](SubnetStore& s) -> subnet::Result<bool> {
    auto r = subnet::create(s, "lab", std::nullopt);
    // The two results hold different value types, so the error is wrapped again to fit
    // Result<bool>.
    if (!r) return std::unexpected(r.error());
    return true;
  });
  ASSERT_TRUE(made.has_value());
  const std::string saved = slurp(file);

  auto refused = subnet::modify_at(file, [](SubnetStore& s) -> subnet::Result<bool> {
    // Emptying the store before failing makes a wrongful save visible: the file would lose "lab".
    // The callback works on a loaded store, so its edits are dropped when it returns an error.
    s.subnets.clear();
    auto r = subnet::create(s, "a:b", std::nullopt);
    if (!r) return std::unexpected(r.error());
    return true;
  });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, subnet::SubnetStoreError::Kind::ReservedName);
  EXPECT_EQ(slurp(file), saved);
}

// Every change loads the whole store, adds one subnet and saves it again. Without a lock held
// across all three steps, two threads could load the same store and the later save would erase the
// earlier one's subnet.
TEST_F(SubnetFiles, ConcurrentWritersLoseNothing) {
  const fs::path file = dir_ / "identity" / "subnet.json";
  constexpr int kThreads = 8;
  constexpr int kEach = 6;
  std::vector<std::thread> threads;
  // One counter per thread, so no two threads touch the same element and no mutex is needed. The
  // element type is int because vector<bool> packs its flags into shared words, which would be a
  // data race.
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto r = subnet::modify_at(file, [&](SubnetStore& s) -> subnet::Result<bool> {
          auto c = subnet::create(s, "s" + std::to_string(t) + "-" + std::to_string(i), std::nullopt);
          if (!c) return std::unexpected(c.error());
          return true;
        });
        if (!r) ++failures[t];
      }
    });
  }
  // Joining comes first, so that the counters and the file are read only after the last writer has
  // finished.
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0);
  auto s = subnet::read_store_at(file);
  std::set<std::string> names;
  for (auto& r : s.subnets) names.insert(r.name);
  // The names run from "s0-0" to "s7-5" without a repeat, so 8 threads making 6 changes each must
  // leave 48 names.
  EXPECT_EQ(names.size(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace subnet_test
}  // namespace
