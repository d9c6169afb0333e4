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

  std::ofstream(perch::attachment_path()) << R"({"other":1})";
  EXPECT_EQ(subnet_detachments::load(), SubnetDetachments{});
  std::ofstream(perch::attachment_path()) << "{";
  EXPECT_EQ(subnet_detachments::load(), SubnetDetachments{});
}

}  // namespace
}  // namespace qel::store
