/*
 * Checks the project index file: loading with its distinct failures, saving in a compact fixed
 * form, looking up endpoints and working directories, and the fingerprint of project branches.
 * Loading returns either an index or an error that is missing, invalid with a message, or of an
 * unsupported schema. The tests write JSON to a temporary file, load it and compare; saved files
 * are loaded again and must equal the index they came from. The schema is judged before the rest,
 * so a file of another version is told apart from a damaged one.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "store/context/project_index.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace qel::store::project_index {
namespace {

namespace fs = std::filesystem;
using E = ProjectIndexError;

// Puts the three outcomes into one string: the message of an Invalid error, or a marker in angle
// brackets for a success or another error. A test can then compare text without first checking
// which outcome it got.
std::string invalid_message(const LoadResult& r) {
  if (r) return "<loaded>";
  const auto* i = std::get_if<E::Invalid>(&r.error().value);
  return i ? i->message : "<not invalid>";
}

TEST(ProjectIndexFile, ReadsEntriesAndRefusesWhatItCannotTrust) {
  qel::test::TempDir tmp("qel-pidx");
  fs::path dir = tmp.path();
  const fs::path file = dir / "project-index.json";
  auto missing = load_from(file);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), E{E::Missing{}});

  // The unknown key is ignored, and endpoint `b` with an empty object must load as a default
  // entry, equal to `EndpointProject{}`.
  std::ofstream(file) << R"({"schema":1,"generated_ms":5,"source_generation":"g","unknown":1,"endpoints":{)"
                         R"("a":{"project_id":"srv-x","display":"x","source":"cwd","updated_ms":3},"b":{}}})";
  auto good = load_from(file);
  ASSERT_TRUE(good) << invalid_message(good);
  EXPECT_EQ(good->generated_ms, 5u);
  EXPECT_EQ(good->endpoints.at("a").project_id, "srv-x");
  EXPECT_EQ(good->endpoints.at("a").updated_ms, 3u);
  EXPECT_FALSE(good->endpoints.at("b").display);
  EXPECT_EQ(good->endpoints.at("b"), EndpointProject{});
  // endpoint_entry takes the load result itself, so a failed load and an unknown endpoint both
  // come back as no entry and the caller needs no check in between.
  EXPECT_EQ(endpoint_entry(good, "a")->display, "x");
  EXPECT_FALSE(endpoint_entry(good, "zz"));
  EXPECT_FALSE(endpoint_entry(missing, "a"));

  struct Case {
    const char* text;
    const char* error_part;
  };
  // The schema has to be a non-negative integer: the string "1", -1 and 1.5 are all reported as if
  // the field were absent. For refs and cwds, the message must name the required key that is
  // lacking.
  const Case bad[] = {
      {"{not json", ""},
      {R"({"endpoints":{}})", "no schema field"},
      {R"({"schema":"1"})", "no schema field"},
      {R"({"schema":-1})", "no schema field"},
      {R"({"schema":1.5})", "no schema field"},
      {R"({"schema":1,"endpoints":{"a":{"display":7}}})", "expected a string"},
      {R"({"schema":1,"endpoints":[]})", ""},
      {R"({"schema":1,"endpoints":{"a":{"refs":[{"id":"p"}]}}})", "display"},
      {R"({"schema":1,"cwds":{"/w":{"id":"p"}}})", "display"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.text);
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // load_from opens the file. Truncation removes the longer text of an earlier row.
    std::ofstream(file, std::ios::trunc) << c.text;
    const auto message = invalid_message(load_from(file));
    EXPECT_NE(message, "<loaded>");
    EXPECT_NE(message, "<not invalid>");
    EXPECT_NE(message.find(c.error_part), std::string::npos) << message;
  }
  // The version is checked first: a foreign file is refused however it looks.
  std::ofstream(file, std::ios::trunc) << R"({"schema":2,"endpoints":7})";
  ASSERT_FALSE(load_from(file));
  EXPECT_EQ(load_from(file).error(), E{E::UnsupportedSchema{2}});

  // From here on the calls take no path and resolve it through the home; the new temporary home
  // has no index yet, so load() reports it missing.
  qel::test::TempHome home;
  EXPECT_EQ(load().error(), E{E::Missing{}});
  EXPECT_EQ(path(), home.path() / "index" / "project-index.json");
}

TEST(ProjectIndexFile, SavedCompactAndLoadedBack) {
  qel::test::TempDir tmp("qel-pidx");
  // Neither `deep` nor `index` exists yet, so save has to create the parent directories.
  const auto file = tmp.path() / "deep" / "index" / "project-index.json";
  ProjectIndex index;
  index.generated_ms = 9;
  index.source_generation = "abc";
  // `b` is inserted before `a`, yet the file lists `a` first: endpoints are written in key order,
  // which keeps the bytes the same for equal indexes.
  index.endpoints["b"] = EndpointProject{};
  index.endpoints["a"] = EndpointProject{"srv-x", "x", "session-cwd", 4,
                                         {ProjectRefEntry{"p1", "", "P1", std::nullopt},
                                          ProjectRefEntry{"p2", "/w/p2", "P2", "origin-cwd"}}};
  ASSERT_TRUE(save(file, index));
  // Absent values and empty lists leave no key, so `b` shrinks to its `updated_ms`, which is
  // written even when 0. The empty `cwds` is left out altogether.
  EXPECT_EQ(qel::test::slurp(file),
            R"({"schema":1,"generated_ms":9,"source_generation":"abc","endpoints":{"a":{"project_id":"srv-x",)"
            R"("display":"x","source":"session-cwd","updated_ms":4,"refs":[{"id":"p1","display":"P1"},)"
            R"({"id":"p2","dir":"/w/p2","display":"P2","source":"origin-cwd"}]},"b":{"updated_ms":0}}})");
  EXPECT_EQ(load_from(file).value(), index);

  index.cwds["C:/Work/Repo"] = CwdProject{"repo", "Repo"};
  ASSERT_TRUE(save(file, index));
  EXPECT_NE(qel::test::slurp(file).find(R"("cwds":{"C:/Work/Repo":{"id":"repo","display":"Repo"}})"),
            std::string::npos);
  const auto loaded = load_from(file).value();
  // A lookup turns backslashes into slashes and drops the one at the end, so this spelling finds
  // the key `C:/Work/Repo`. Case still counts, and a parent directory does not match.
  EXPECT_EQ(lookup_cwd(loaded, "C:\\Work\\Repo\\"), (CwdProject{"repo", "Repo"}));
  EXPECT_EQ(lookup_cwd(loaded, "C:/Work/Repo"), (CwdProject{"repo", "Repo"}));
  EXPECT_FALSE(lookup_cwd(loaded, "c:/work/repo"));
  EXPECT_FALSE(lookup_cwd(loaded, "C:/Work"));
}

// The fingerprint is 64 hex digits of SHA-256. It depends neither on the order of the pairs nor on
// branches without the `p-` prefix, and the bare name `p` is not a project branch either. A
// changed value on a project branch does change it.
TEST(ProjectIndexFile, FingerprintOfProjectBranchesOnly) {
  const auto base = source_generation({{"p-a", "1"}, {"p-b", "2"}});
  EXPECT_EQ(base.size(), 64u);
  EXPECT_EQ(source_generation({{"p-b", "2"}, {"a-x", "9"}, {"p-a", "1"}, {"p", "0"}, {"main", "3"}}), base);
  EXPECT_NE(source_generation({{"p-a", "1"}, {"p-b", "3"}}), base);
  // No project branch: the digest of no input at all.
  EXPECT_EQ(source_generation({{"a-x", "1"}}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // sha256("p-a:1\n").
  EXPECT_EQ(source_generation({{"p-a", "1"}}), "9d8f7f3dec8229f84bc3da7ad2f8e5bf7ea131436aaa257f5965947920b170f1");
}


TEST(ProjectIndexFile, SchemaCheckComesFirst) {
  qel::test::TempDir tmp("qel-pidx");
  const fs::path file = tmp.path() / "project-index.json";
  struct Case {
    const char* text;
    const char* error;
  };
  // These messages are compared whole, not in part, so a change of wording shows up here. A
  // top-level array is reported like an object without a schema.
  const Case cases[] = {
      {R"({"schema":"1"})", "no schema field"},
      {R"({"generated_ms":5})", "no schema field"},
      {R"([1])", "no schema field"},
      {R"({"schema":-1})", "no schema field"},
      {R"({"schema":1,"cwds":[]})", "invalid type: sequence, expected a map"},
      {R"({"schema":1,"endpoints":{"a":{"refs":{}}}})", "invalid type: map, expected a sequence"},
      {R"({"schema":1,"endpoints":{"a":{"refs":[{"id":"p"}]}}})", "missing field `display`"},
      {R"({"schema":1,"cwds":{"/w":{"display":"d"}}})", "missing field `id`"},
  };
  for (const auto& c : cases) {
    std::ofstream(file, std::ios::trunc) << c.text;
    EXPECT_EQ(invalid_message(load_from(file)), c.error) << c.text;
  }
  std::ofstream(file, std::ios::trunc) << R"({"schema":2})";
  EXPECT_EQ(load_from(file).error(), E{E::UnsupportedSchema{2}});
}

TEST(ProjectIndexFile, DefaultsAndWrittenFormRoundTrip) {
  qel::test::TempDir tmp("qel-pidx");
  const fs::path file = tmp.path() / "index" / "project-index.json";
  fs::create_directories(file.parent_path());
  std::ofstream(file) << R"({"schema":1})";
  auto bare = load_from(file);
  ASSERT_TRUE(bare);
  // The schema is the one field a file must have; the others fall back to the defaults of an empty
  // index.
  EXPECT_EQ(*bare, ProjectIndex{});
  // Four keys are written even for an empty index, and only `cwds` is left out.
  EXPECT_EQ(to_stored(*bare), R"({"schema":1,"generated_ms":0,"source_generation":"","endpoints":{}})");

  // A key met twice keeps its later value: the document settles it before the records.
  std::ofstream(file, std::ios::trunc)
      << R"({"schema":1,"generated_ms":5,"generated_ms":7,"endpoints":{"e":{},"d":{"refs":[{"id":"p","display":"P"},)"
         R"({"id":"q","dir":"/q","display":"Q","source":"cwd"}]}},"cwds":{"/w":{"id":"p","display":"P"}}})";
  auto full = load_from(file);
  ASSERT_TRUE(full) << invalid_message(full);
  // Of the two values given, 5 and 7, the later one wins and the repeated key is no error.
  EXPECT_EQ(full->generated_ms, 7u);
  EXPECT_EQ(full->endpoints.at("e"), EndpointProject{});
  ASSERT_EQ(full->endpoints.at("d").refs.size(), 2u);
  EXPECT_EQ(full->endpoints.at("d").refs[0].dir, "");
  EXPECT_EQ(full->cwds.at("/w").display, "P");
  // The input has `e` before `d` and the output has `d` before `e`, as keys are sorted on writing.
  // The refs are a list and keep their order.
  EXPECT_EQ(to_stored(*full),
            R"({"schema":1,"generated_ms":7,"source_generation":"","endpoints":{"d":{"updated_ms":0,"refs":[)"
            R"({"id":"p","display":"P"},{"id":"q","dir":"/q","display":"Q","source":"cwd"}]},)"
            R"("e":{"updated_ms":0}},"cwds":{"/w":{"id":"p","display":"P"}}})");

  // Saves over the file just read, so this also covers replacing an existing index.
  ASSERT_TRUE(save(file, *full));
  auto again = load_from(file);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *full);
}

}  // namespace
}  // namespace qel::store::project_index
