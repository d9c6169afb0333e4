#include "store/serving/subnet_detachments.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "store/perch/perch.hpp"
#include "support/temp_home.hpp"
#include "support/files.hpp"

namespace qel::store {
namespace {

using qel::test::slurp;

TEST(SubnetDetachments, NamesSortedUniqueAndSavedPretty) {
  qel::test::TempHome home;
  EXPECT_EQ(subnet_detachments::load(), SubnetDetachments{});
  auto s = subnet_detachments::from_names({"b", "a", "a"});
  EXPECT_EQ(s.detached, (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(subnet_detachments::save(s));
  EXPECT_EQ(slurp(perch::attachment_path()), "{\n  \"detached\": [\n    \"a\",\n    \"b\"\n  ]\n}");
  EXPECT_EQ(subnet_detachments::load(), s);
  EXPECT_TRUE(subnet_detachments::set_detached(s, "c", true));
  EXPECT_FALSE(subnet_detachments::set_detached(s, "c", true));
  EXPECT_TRUE(subnet_detachments::set_detached(s, "a", false));
  EXPECT_EQ(s.detached, (std::vector<std::string>{"b", "c"}));
  ASSERT_TRUE(subnet_detachments::save(subnet_detachments::from_names({})));
  EXPECT_EQ(slurp(perch::attachment_path()), "{\n  \"detached\": []\n}");

  EXPECT_FALSE(subnet_detachments::is_detached(subnet_detachments::load(), "a"));
  EXPECT_TRUE(subnet_detachments::is_detached(subnet_detachments::from_names({"a"}), "a"));
}

// A file that is not the record holds detaches that cannot be read: every subnet counts
// as detached, so that none it held is served again, and nothing is written over it.
TEST(SubnetDetachments, ADamagedFileDetachesEverySubnetAndIsKept) {
  qel::test::TempHome home;
  for (const char* bytes : {"{", "", "[1, 2, 3]", R"({"detached": "lab"})", R"({"detached": ["a", 1]})"}) {
    SCOPED_TRACE(bytes);
    qel::test::put(perch::attachment_path(), bytes);
    const auto read = subnet_detachments::load();
    EXPECT_TRUE(read.every);
    EXPECT_TRUE(subnet_detachments::is_detached(read, "lab"));
    std::vector<SubnetRecord> records(1);
    records[0].name = "lab";
    subnet_detachments::filter_attached(read, records);
    EXPECT_TRUE(records.empty());
    auto damage = subnet_detachments::damage();
    ASSERT_TRUE(damage);
    EXPECT_TRUE(damage->starts_with("attachment store unreadable at " + perch::attachment_path().string() + ": "))
        << *damage;
    auto saved = subnet_detachments::save(subnet_detachments::from_names({}));
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().text, *damage + " — nothing was written");
    EXPECT_EQ(slurp(perch::attachment_path()), bytes);
  }
}

// Only text that is not JSON, or a known member of the wrong type, is damage: a member
// this build does not know is a later version's and is ignored, and an absent set is
// empty, so a file written by a later version detaches nothing it did not hold.
TEST(SubnetDetachments, UnknownMembersAreIgnoredAndOnlyTheWrongTypeOrNoJsonIsDamage) {
  struct Row {
    const char* text;
    bool damaged;
    std::vector<std::string> detached;
  } rows[] = {
      {R"({"later_key":[]})", false, {}},
      {R"({"later_key": {"x": 1}, "also_later": true})", false, {}},
      {R"({"later_key":[], "detached": ["lab"]})", false, {"lab"}},
      {"{}", false, {}},
      {R"({"detached": "lab"})", true, {}},
      {R"({"detached": {"lab": true}})", true, {}},
      {"not json", true, {}},
      {R"({"detached": [)", true, {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    qel::test::TempHome home;
    qel::test::put(perch::attachment_path(), r.text);
    const auto read = subnet_detachments::load();
    EXPECT_EQ(subnet_detachments::damage().has_value(), r.damaged);
    EXPECT_EQ(read.every, r.damaged);
    EXPECT_EQ(subnet_detachments::is_detached(read, "other"), r.damaged);
    EXPECT_EQ(read.detached, r.detached);
    EXPECT_EQ(subnet_detachments::save(subnet_detachments::from_names({"x"})).has_value(), !r.damaged);
  }
}

}  // namespace
}  // namespace qel::store
