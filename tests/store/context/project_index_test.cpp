#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "store/context/project_index.hpp"
#include "support/temp_home.hpp"

namespace qel::store::project_index {
namespace {

namespace fs = std::filesystem;

TEST(ProjectIndexFile, ReadsEntriesAndRefusesWhatItCannotTrust) {
  qel::test::TempDir tmp("qel-pidx");
  fs::path dir = tmp.path();
  const fs::path file = dir / "project-index.json";
  auto missing = parse(file);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  std::ofstream(file) << R"({"schema":1,"generated_ms":5,"source_generation":"g","unknown":1,"endpoints":{)"
                         R"("a":{"project_id":"srv-x","display":"x","source":"cwd","updated_ms":3},"b":{}}})";
  auto good = parse(file);
  ASSERT_TRUE(good && *good) << (good ? "" : good.error());
  EXPECT_EQ((*good)->generated_ms, 5u);
  EXPECT_EQ((*good)->endpoints.at("a").project_id, "srv-x");
  EXPECT_EQ((*good)->endpoints.at("a").updated_ms, 3u);
  EXPECT_FALSE((*good)->endpoints.at("b").display);

  struct Case {
    const char* text;
    const char* error_part;
  };
  const Case bad[] = {
      {"{not json", ""},
      {R"({"endpoints":{}})", "no schema field"},
      {R"({"schema":2})", "unsupported schema 2"},
      {R"({"schema":1,"endpoints":{"a":{"display":7}}})", "`display`"},
      {R"({"schema":1,"endpoints":[]})", "`endpoints`"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.text);
    std::ofstream(file, std::ios::trunc) << c.text;
    auto r = parse(file);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
  }
  // load() gives an empty index for anything parse refuses.
  ::setenv("QEL_HOME", dir.c_str(), 1);
  EXPECT_TRUE(load().endpoints.empty());
  ::unsetenv("QEL_HOME");
}

}  // namespace
}  // namespace qel::store::project_index
