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
  for (const char* bytes : {R"({"other":1})", "{", "", "[1, 2, 3]", R"({"detached": "lab"})"}) {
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

}  // namespace
}  // namespace qel::store
