#include "cli/commands/subnet/elevation.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/temp_home.hpp"

namespace qel::cli {
namespace {

namespace fs = std::filesystem;

TEST(Elevation, ShellQuoting) {
  const std::pair<std::string, std::string> cases[] = {
      {"--save", "--save"},
      {"C:/work/x", "C:/work/x"},
      {"a-b_c.d/e:f@g=h+i,j", "a-b_c.d/e:f@g=h+i,j"},
      {"my lab", "'my lab'"},
      {"", "''"},
      {"it's", "'it'\\''s'"},
      {"C:\\work", "'C:\\work'"},
      {"é", "'é'"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(shell_quote(in), out) << in;
}

TEST(Elevation, RerunTextNamesTheSameCommand) {
  EXPECT_EQ(rerun_command_text("/usr/bin/qel", {"subnet", "join", "my lab"}),
            "run as administrator:\n  /usr/bin/qel subnet join 'my lab'");
  auto hint = elevation_hint("ELEVATION_REQUIRED: x");
  EXPECT_EQ(hint.rfind("ELEVATION_REQUIRED: x\nre-run elevated:\n  run as administrator:\n  ", 0), 0u) << hint;
  EXPECT_NE(hint.find(shell_quote(current_exe_text())), std::string::npos);
}

TEST(Elevation, RelaunchDecision) {
  RelaunchFacts base;
  base.stdin_terminal = base.stderr_terminal = true;
  base.sudo = "/usr/bin/sudo";
  base.program = "/opt/qel";
  base.args = {"subnet", "create", "my lab", "--open"};
  base.keep = {{"HOME", "/home/u"}, {"QEL_HOME", "/home/u/q"}};
  const std::vector<std::string> full{
      "/usr/bin/sudo", "env", "HOME=/home/u", "QEL_HOME=/home/u/q", "/opt/qel", "subnet", "create", "my lab", "--open"};
  struct Case {
    const char* what;
    void (*change)(RelaunchFacts&);
    bool relaunch;
  } cases[] = {
      {"interactive and not elevated", [](RelaunchFacts&) {}, true},
      {"standard input not a terminal", [](RelaunchFacts& f) { f.stdin_terminal = false; }, false},
      {"standard error not a terminal", [](RelaunchFacts& f) { f.stderr_terminal = false; }, false},
      {"already elevated", [](RelaunchFacts& f) { f.elevated = true; }, false},
      {"no sudo on PATH", [](RelaunchFacts& f) { f.sudo.reset(); }, false},
  };
  for (const auto& c : cases) {
    RelaunchFacts f = base;
    c.change(f);
    auto argv = relaunch_command(f);
    EXPECT_EQ(argv.has_value(), c.relaunch) << c.what;
    if (argv) {
      EXPECT_EQ(*argv, full) << c.what;
    }
  }
  RelaunchFacts bare = base;
  bare.keep = {{"HOME", "/root"}};
  bare.args = {"subnet", "leave", ""};
  EXPECT_EQ(*relaunch_command(bare),
            (std::vector<std::string>{"/usr/bin/sudo", "env", "HOME=/root", "/opt/qel", "subnet", "leave", ""}));
}

TEST(Elevation, JoinGateTestsOnlyWhenTheFlagsDiffer) {
  if (!is_elevated()) GTEST_SKIP() << "needs an elevated test run";
  for (bool late : {false, true})
    for (bool code : {false, true}) EXPECT_EQ(require_elevation(late, code), std::nullopt);
  EXPECT_EQ(elevation_gate("ELEVATION_REQUIRED: x"), std::nullopt);
}

TEST(Elevation, WhatAnElevatedRunWroteGoesToTheHomesOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  qel::test::TempDir dir("qel-owner");
  const fs::path home = dir.path() / "home";
  fs::create_directories(home / "identity" / "registry");
  std::ofstream(home / "identity" / "subnet.json") << "{}";
  std::ofstream(home / "identity" / "registry" / "lab.json") << "{}";
  fs::create_symlink("/etc/hostname", home / "identity" / "link");
  const uid_t owner = 65534;
  const gid_t group = 65534;
  ASSERT_EQ(::chown(home.c_str(), owner, group), 0);
  // A file that already belongs to someone else keeps its owner.
  std::ofstream(home / "other") << "x";
  ASSERT_EQ(::chown((home / "other").c_str(), 1234, 1234), 0);

  // A hard link into the home of a file of ours that lives elsewhere keeps it ours.
  std::ofstream(dir.path() / "outside") << "secret";
  fs::create_hard_link(dir.path() / "outside", home / "identity" / "linked");

  give_tree_to_owner(home.string());
  auto uid_of = [](const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_uid;
  };
  for (const char* rel :
       {"identity", "identity/subnet.json", "identity/registry", "identity/registry/lab.json", "identity/link"})
    EXPECT_EQ(uid_of(home / rel), owner) << rel;
  EXPECT_EQ(uid_of("/etc/hostname"), 0u) << "a link is given, not what it points at";
  EXPECT_EQ(uid_of(home / "other"), 1234u);
  EXPECT_EQ(uid_of(dir.path() / "outside"), 0u);

  // A home that is root's own is left as it is.
  const fs::path mine = dir.path() / "mine";
  fs::create_directories(mine / "identity");
  give_tree_to_owner(mine.string());
  EXPECT_EQ(uid_of(mine / "identity"), 0u);
}

}  // namespace
}  // namespace qel::cli
