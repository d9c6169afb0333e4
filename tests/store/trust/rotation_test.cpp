// Pending seed rotations on a temporary state home, and the reading rules of the two
// small "subnets" records (rotation-pending.json, empowerments.json).
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "proto/json_codec.hpp"
#include "store/perch/perch.hpp"
#include "store/trust/empowerments.hpp"
#include "store/trust/rotation.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace {
namespace rotation_test {

using namespace qel::store;
using qel::store::Seed;
using Names = std::vector<std::string>;

// The member is built anew for each test, so pending rotations saved by one test are not seen by
// the next.
class Rotation : public ::testing::Test {
 protected:
  qel::test::TempHome home_{"qel-rotation"};
};

TEST_F(Rotation, ScheduleNeverPostponesAndKeepsRevokeesOnce) {
  // Running both orders shows that the smaller deadline wins whether it comes first or second:
  // 5000 then 3000 and 3000 then 5000 both end at 3000. Keeping the first value or overwriting
  // with the last would fail one of the two passes.
  for (auto [first, second] : {std::pair{5000ull, 3000ull}, std::pair{3000ull, 5000ull}}) {
    RotationPending map;
    rotation::schedule(map, "lab", {"a", "b"}, first);
    rotation::schedule(map, "lab", {"b", "c"}, second);
    EXPECT_EQ(map.subnets.at("lab").deadline_ms, 3000u);
    EXPECT_EQ(map.subnets.at("lab").revokees, (Names{"a", "b", "c"}));
  }
}

TEST_F(Rotation, PendingAdminSeedFirstOneStays) {
  RotationPending map;
  Seed one{}, two{};
  one.fill(0xab);
  two.fill(0x01);
  // A seed can only be attached to a rotation that is already scheduled. Without one the call
  // returns false and must not create an entry as a side effect.
  EXPECT_FALSE(rotation::set_pending_admin(map, "lab", one));
  EXPECT_TRUE(map.subnets.empty());
  rotation::schedule(map, "lab", {"x"}, 10);
  EXPECT_EQ(rotation::pending_admin_seed(map, "lab"), std::nullopt);
  EXPECT_TRUE(rotation::set_pending_admin(map, "lab", one));
  // True here does not mean that this seed was stored: the entry still holds the first one. A
  // caller that needs the seed in force has to read it back with pending_admin_seed.
  EXPECT_TRUE(rotation::set_pending_admin(map, "lab", two));
  EXPECT_EQ(map.subnets.at("lab").pending_admin_hex, "abababababababababababababababababababab");
  EXPECT_EQ(rotation::pending_admin_seed(map, "lab"), one);
  // Text that does not decode gives the same nullopt as a subnet with no entry, so the result
  // alone does not tell a damaged seed from an absent one.
  map.subnets.at("lab").pending_admin_hex = "not hex";
  EXPECT_EQ(rotation::pending_admin_seed(map, "lab"), std::nullopt);
  EXPECT_EQ(rotation::pending_admin_seed(map, "ops"), std::nullopt);
}

TEST_F(Rotation, DueAtTheDeadlineAndClearedOnce) {
  RotationPending map;
  rotation::schedule(map, "ops", {}, 100);
  rotation::schedule(map, "lab", {}, 100);
  rotation::schedule(map, "zed", {}, 101);
  EXPECT_EQ(rotation::due_subnets(map, 99), Names{});
  // The deadline itself counts as due, so 100 is due at 100 but not at 99. Names come back sorted,
  // although "ops" was scheduled before "lab".
  EXPECT_EQ(rotation::due_subnets(map, 100), (Names{"lab", "ops"}));
  EXPECT_TRUE(rotation::clear_subnet(map, "lab"));
  EXPECT_FALSE(rotation::clear_subnet(map, "lab"));
  // Asking for due subnets does not consume them: "ops" was reported above and is reported again.
  // An entry stays due until clear_subnet removes it.
  EXPECT_EQ(rotation::due_subnets(map, 1000), (Names{"ops", "zed"}));
}

TEST_F(Rotation, FileFormAndUnreadableFiles) {
  RotationPending map;
  rotation::schedule(map, "lab", {"n1"}, 7);
  ASSERT_TRUE(rotation::save(map));
  const auto file = home_.path() / "identity" / "rotation-pending.json";
  // The exact text is pinned: two-space indent, no newline at the end, and no pending_admin_hex
  // key while no seed is set.
  EXPECT_EQ(qel::test::slurp(file),
            "{\n  \"subnets\": {\n    \"lab\": {\n      \"deadline_ms\": 7,\n      \"revokees\": [\n        \"n1\"\n"
            "      ]\n    }\n  }\n}");
  EXPECT_EQ(rotation::load(), map);
  // In order: an empty file, cut-off text, a null map, an entry without revokees, and an array
  // whose first element is not a map. load has no error result, so these look the same as having
  // nothing pending.
  for (const char* bad : {"", "{", R"({"subnets":null})", R"({"subnets":{"lab":{"deadline_ms":1}}})", "[1,2]"}) {
    home_.write("identity/rotation-pending.json", bad);
    EXPECT_EQ(rotation::load(), RotationPending{}) << bad;
  }
  EXPECT_EQ(rotation::read_at(home_.path() / "missing.json"), RotationPending{});
}

TEST_F(Rotation, ConcurrentChangesFromTwoProcessesAreBothKept) {
  // A revoke on the command line and the brain each load, change and save the whole
  // file; under the update lock neither loses the other's entry.
  constexpr int kEach = 40;
  // The fork comes after the fixture has set up its home, so both processes work on the same file.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  const char* who = child == 0 ? "child" : "parent";
  for (int i = 0; i < kEach; ++i) {
    auto r = rotation::modify([&](RotationPending& m) {
      // The process name in the key keeps the two sets apart ("child0", "parent0"), so a lost
      // update shows up as a missing entry.
      rotation::schedule(m, std::string(who) + std::to_string(i), {"x"}, 1);
      return true;
    });
    if (!r) {
      if (child == 0) ::_exit(1);
      FAIL() << r.error().text;
    }
  }
  // _exit skips destructors and exit handlers, leaving the fixture and the test report to the
  // parent. The exit status is how the child's result reaches it.
  if (child == 0) ::_exit(0);
  int status = 0;
  // The child must have finished before the entries are counted, or its last changes could still
  // be outstanding.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(rotation::load().subnets.size(), 2u * kEach);
  // A change that says it changed nothing leaves the file alone.
  ASSERT_TRUE(rotation::modify([](RotationPending&) { return false; }));
}

TEST(SubnetsRecords, ObjectAndArrayFormsOfBothRecords) {
  using qel::proto::json::parse_record;
  struct Case {
    const char* text;
    const char* error;  // "" reads
  };
  // The array form takes one element per field, so a second element is trailing. The text cut off
  // after the second "subnets" still reports the duplicate, which shows that the repeated key is
  // caught before the reader needs its value.
  const Case rotation_cases[] = {
      {"{}", ""},
      {"[]", ""},
      {R"({"other":[1,{"x":2}],"subnets":{}})", ""},
      {R"([{"lab":{"deadline_ms":1,"revokees":[]}}])", ""},
      {R"({"subnets":null})", "invalid type: null, expected a map"},
      {R"({"subnets":{},"subnets":})", "duplicate field `subnets`"},
      {"[{},{}]", "trailing characters"},
      {"5", "invalid type: integer `5`, expected struct RotationPending"},
      {R"({"subnets":{"lab":{"deadline_ms":1}}})", "missing field `revokees`"},
      {R"({"subnets":{"lab":{"deadline_ms":-1,"revokees":[]}}})", "invalid value: integer `-1`, expected u64"},
      {R"({"subnets":{"lab":[1]}})", "invalid length 1, expected struct PendingRotation with 3 elements"},
      {R"({"subnets":{"lab":"x"}})", "invalid type: string \"x\", expected struct PendingRotation"},
  };
  for (const auto& c : rotation_cases) {
    auto r = parse_record<RotationPending>(c.text);
    if (*c.error == 0) {
      EXPECT_TRUE(r) << c.text << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message, c.error) << c.text;
    }
  }
  // The later "b" replaces the whole entry instead of merging, so revokee "r" is gone. Its
  // two-element array is accepted because the third field is optional, whereas [1] above lacks the
  // required revokees.
  auto kept = parse_record<RotationPending>(
      R"({"subnets":{"b":[2,["r"],null],"a":{"deadline_ms":1,"revokees":[],"pending_admin_hex":"ff"},"b":[3,[]]}})");
  ASSERT_TRUE(kept) << kept.error().text();
  EXPECT_EQ(kept->subnets.at("a").pending_admin_hex, "ff");
  EXPECT_EQ(kept->subnets.at("b"), (PendingRotation{3, {}, std::nullopt}));  // a repeated key keeps the later value

  const Case empower_cases[] = {
      {"{}", ""},
      {"[]", ""},
      {R"({"x":{"deep":[1]},"subnets":[]})", ""},
      {R"({"subnets":null})", "invalid type: null, expected a sequence"},
      {R"({"subnets":["a"],"subnets":)", "duplicate field `subnets`"},
      {R"([["a"],["b"]])", "trailing characters"},
      {"true", "invalid type: boolean `true`, expected struct Empowerments"},
      {R"("x")", "invalid type: string \"x\", expected struct Empowerments"},
      {R"({"subnets":["a",1]})", "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : empower_cases) {
    auto r = parse_record<Empowerments>(c.text);
    if (*c.error == 0) {
      EXPECT_TRUE(r) << c.text << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message, c.error) << c.text;
    }
  }
  // Reading keeps repeats and their order. Unlike schedule, it does not remove duplicates.
  auto twice = parse_record<Empowerments>(R"({"subnets":["lab","lab"]})");
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->subnets, (Names{"lab", "lab"}));
}

}  // namespace rotation_test
}  // namespace
