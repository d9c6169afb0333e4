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
      {R"({"schema":1,"endpoints":{"a":{"display":7}}})", "invalid type: integer `7`, expected a string"},
      {R"({"schema":1,"endpoints":[]})", "expected a map"},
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

TEST(ProjectIndexFile, SchemaCheckComesFirst) {
  qel::test::TempDir tmp("qel-pidx");
  const fs::path file = tmp.path() / "project-index.json";
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"schema":"1"})", "no schema field"},
      {R"({"generated_ms":5})", "no schema field"},
      {R"([1])", "no schema field"},
      {R"({"schema":-1})", "no schema field"},
      {R"({"schema":2})", "unsupported schema 2"},
      {R"({"schema":1,"cwds":[]})", "invalid type: sequence, expected a map"},
      {R"({"schema":1,"endpoints":{"a":{"refs":{}}}})", "invalid type: map, expected a sequence"},
      {R"({"schema":1,"endpoints":{"a":{"refs":[{"id":"p"}]}}})", "missing field `display`"},
      {R"({"schema":1,"cwds":{"/w":{"display":"d"}}})", "missing field `id`"},
  };
  for (const auto& c : cases) {
    std::ofstream(file, std::ios::trunc) << c.text;
    auto r = parse(file);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

TEST(ProjectIndexFile, DefaultsAndWrittenFormRoundTrip) {
  qel::test::TempDir tmp("qel-pidx");
  const fs::path file = tmp.path() / "index" / "project-index.json";
  fs::create_directories(file.parent_path());
  std::ofstream(file) << R"({"schema":1})";
  auto bare = parse(file);
  ASSERT_TRUE(bare && *bare);
  EXPECT_EQ(**bare, ProjectIndex{});
  EXPECT_EQ(to_stored(**bare), R"({"schema":1,"generated_ms":0,"source_generation":"","endpoints":{}})");

  // A key met twice keeps its later value: the document settles it before the records.
  std::ofstream(file, std::ios::trunc)
      << R"({"schema":1,"generated_ms":5,"generated_ms":7,"endpoints":{"e":{},"d":{"refs":[{"id":"p","display":"P"},)"
         R"({"id":"q","dir":"/q","display":"Q","source":"cwd"}]}},"cwds":{"/w":{"id":"p","display":"P"}}})";
  auto full = parse(file);
  ASSERT_TRUE(full && *full) << (full ? "" : full.error());
  EXPECT_EQ((*full)->generated_ms, 7u);
  EXPECT_EQ((*full)->endpoints.at("e"), EndpointProject{});
  ASSERT_EQ((*full)->endpoints.at("d").refs.size(), 2u);
  EXPECT_EQ((*full)->endpoints.at("d").refs[0].dir, "");
  EXPECT_EQ((*full)->cwds.at("/w").display, "P");
  EXPECT_EQ(to_stored(**full),
            R"({"schema":1,"generated_ms":7,"source_generation":"","endpoints":{"d":{"updated_ms":0,"refs":[)"
            R"({"id":"p","display":"P"},{"id":"q","dir":"/q","display":"Q","source":"cwd"}]},)"
            R"("e":{"updated_ms":0}},"cwds":{"/w":{"id":"p","display":"P"}}})");

  ASSERT_TRUE(write(file, **full));
  auto again = parse(file);
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(**again, **full);
}

}  // namespace
}  // namespace qel::store::project_index
