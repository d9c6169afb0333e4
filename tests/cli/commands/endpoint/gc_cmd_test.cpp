// `qel endpoint gc` over a real perch tree: the census lines, remedies and their
// indentation, the summary and closing lines with and without --reap, and the JSON line.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "cli/home.hpp"

namespace qel::cli {
namespace {

namespace fs = std::filesystem;
using testing::run_captured;

TEST(EndpointGc, EmptyTreeReportsNothingToRemove) {
  testing::TempHome home;
  fs::create_directories(home.path() / "vunery");
  auto r = run_captured({"endpoint", "gc"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "PERCH-GC root=" + (home.path() / "vunery").string() +
                       "\nPERCH-GC SUMMARY: 0 perch dir(s) — 0 occupied, 0 reapable, 0 refused (spool), 0 refused "
                       "(empty), 0 shielded by a refused parent\nPERCH-GC: report only — nothing was deleted, and "
                       "nothing qualifies for removal.\n");
}

TEST(EndpointGc, ReportsThenReapsOnlyTheReapable) {
  testing::TempHome home;
  const fs::path v = home.path() / "vunery";
  home.perch("alive");
  home.perch("w1", "", "orphan");  // a worker perch held under a parent without a record
  home.write("vunery/leftover/notes.txt", "x");
  fs::create_directories(v / "hollow");

  auto report = run_captured({"endpoint", "gc"});
  EXPECT_EQ(report.code, 0) << report.err;
  const std::string lead(7, ' ');
  EXPECT_NE(report.out.find("\n" + lead + "RESIDUE-REAPABLE         leftover                   " +
                            (v / "leftover").string() + "\n"),
            std::string::npos)
      << report.out;
  EXPECT_NE(report.out.find("\n" + lead + "RESIDUE-EMPTY            hollow                     " +
                            (v / "hollow").string() + "\n" + std::string(9, ' ') +
                            "remedy: empty, and an empty dir is also what a bringup owns mid-create"),
            std::string::npos)
      << report.out;
  // A nested perch is indented two spaces per level after the mark.
  EXPECT_NE(report.out.find("\n" + lead + "  OCCUPIED-RECORD          w1 "), std::string::npos) << report.out;
  EXPECT_NE(report.out.find("PERCH-GC: report only — nothing was deleted. Pass --reap to remove the 1 "
                            "RESIDUE-REAPABLE dir(s);"),
            std::string::npos)
      << report.out;
  EXPECT_TRUE(fs::exists(v / "leftover"));

  auto js = run_captured({"--json", "endpoint", "gc"});
  EXPECT_EQ(js.code, 0);
  ASSERT_EQ(std::count(js.out.begin(), js.out.end(), '\n'), 1) << js.out;
  auto doc = nlohmann::ordered_json::parse(js.out);
  std::vector<std::string> keys;
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"root", "reap", "total", "occupied", "reapable", "refused_with_spool",
                                            "refused_empty", "shielded", "reaped", "entries", "failures"}));
  EXPECT_EQ(doc["reapable"], 1);
  EXPECT_EQ(doc["refused_empty"], 1);
  for (const auto& e : doc["entries"])
    if (e["class"] == "OCCUPIED-RECORD") {
      EXPECT_TRUE(e["remedy"].is_null());
    }

  auto reaped = run_captured({"endpoint", "gc", "--reap"});
  EXPECT_EQ(reaped.code, 0) << reaped.err;
  EXPECT_NE(reaped.out.find("\nREAPED RESIDUE-REAPABLE         leftover"), std::string::npos) << reaped.out;
  EXPECT_TRUE(reaped.out.ends_with("PERCH-GC: removed 1 dir(s).\n")) << reaped.out;
  EXPECT_FALSE(fs::exists(v / "leftover"));
  EXPECT_TRUE(fs::exists(v / "hollow"));
  EXPECT_TRUE(fs::exists(v / "alive" / "info.json"));

  auto again = run_captured({"endpoint", "gc", "--reap"});
  EXPECT_TRUE(again.out.ends_with("PERCH-GC: removed 0 dir(s).\n")) << again.out;
}

}  // namespace
}  // namespace qel::cli
