// qel reads and writes its standard streams through the descriptors: no unit of its own
// libraries sets up the C++ standard streams, whose locale work every start would pay.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/e2e_home.hpp"

namespace {

namespace fs = std::filesystem;

TEST(ExecutableStart, NoOwnUnitSetsUpStandardStreams) {
  qel::test::TempDir scratch("qel-app-streams");
  ASSERT_FALSE(scratch.path().empty());
  std::vector<std::string> libs;
  for (const auto& e : fs::directory_iterator(fs::path(QEL_BINARY).parent_path())) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("libqel_") && name.ends_with(".a") && name != "libqel_test_support.a")
      libs.push_back(e.path().string());
  }
  ASSERT_GE(libs.size(), 10u) << "qel's libraries are not beside " << QEL_BINARY;
  auto r = qel::e2e::shell_run("", libs, scratch.path(), std::nullopt, "nm -A");
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_NE(r.out.find("qel"), std::string::npos) << "nm listed nothing";
  // Each unit that includes <iostream> carries a call of this constructor.
  std::string units;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);)
    if (line.find("_ZNSt8ios_base4InitC1Ev") != std::string::npos) units += line + "\n";
  EXPECT_EQ(units, "");
}

}  // namespace
