/*
 * Checks how a directory or remote address becomes a project id, and how recently used home
 * projects are remembered. Id normalisation and the list push are tried on plain values; the rest
 * runs real git commands and real files in a temporary directory. The fixture points QEL_HOME into
 * that directory before each test body, so the recent lists land there.
 */
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "store/context/projects.hpp"
#include "support/env.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace qel::store {
namespace {

namespace fs = std::filesystem;

TEST(ProjectIdentity, NormalizeIdTable) {
  struct Case {
    const char* in;
    const char* id;
  };
  // The scheme, the user part and a `.git` ending in either case are dropped, letters are lowered,
  // and each run of other characters becomes one dash. For `café au lait` the accented letter and
  // the space after it form one run, giving `caf-au-lait`.
  const Case cases[] = {
      {"https://srv/Owner/Repo.git", "srv-owner-repo"},
      {"git@srv:Owner/Repo.git", "srv-owner-repo"},
      {"ssh://git@srv/owner/repo.git", "srv-owner-repo"},
      {"https://srv/group/project/", "srv-group-project"},
      {"https://srv/Tool.GIT", "srv-tool"},
      {"  Foo.Bar  ", "foo-bar"},
      {"My App", "my-app"},
      {"--x--y--", "x-y"},
      {"caf\u00e9 au lait", "caf-au-lait"},
      {"://", ""},
      {".git", ""},
      {"\u3042\u3044", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(project::normalize_id(c.in), c.id) << c.in;
}

using qel::test::slurp;

class ProjectsHome : public ::testing::Test {
 protected:
  void SetUp() override { env_.set("QEL_HOME", (dir_ / "home").string()); }
  // Runs a command inside the temporary directory with its output discarded and returns the
  // status, 0 for success. The path is put in single quotes, so it must not contain one.
  int sh(const std::string& cmd) { return std::system(("cd '" + dir_.string() + "' && " + cmd + " >/dev/null 2>&1").c_str()); }
  qel::test::TempDir tmp_{"qel-proj"};
  qel::test::EnvGuard env_;
  // Must stay below `tmp_`: members are initialised in order of declaration, and this one reads
  // its path.
  fs::path dir_ = tmp_.path();
};

TEST_F(ProjectsHome, IdentityFromOriginTopLevelOrName) {
  fs::create_directories(dir_ / "Foo.Bar/sub");
  fs::create_directories(dir_ / "My App");
  ASSERT_EQ(sh("git init -q Foo.Bar"), 0);
  // No origin: the repository's top-level name, for any directory inside it.
  auto inner = project::identify_dir(dir_ / "Foo.Bar/sub");
  EXPECT_EQ(inner.id, "foo-bar");
  EXPECT_EQ(inner.display, "Foo.Bar");
  // Once an origin exists it decides the identity instead of the directory name. The display is
  // the last part of the address without `.git`, with its case kept.
  ASSERT_EQ(sh("git -C Foo.Bar remote add origin https://srv/Owner/Repo.git"), 0);
  auto remote = project::identify_dir(dir_ / "Foo.Bar/sub");
  EXPECT_EQ(remote.id, "srv-owner-repo");
  EXPECT_EQ(remote.display, "Repo");
  auto plain = project::identify_dir(dir_ / "My App");
  EXPECT_EQ(plain.id, "my-app");
  EXPECT_EQ(plain.display, "My App");
  // The root directory has no name to work from, so the fixed fallback id is used.
  EXPECT_EQ(project::identify_dir("/").id, "unnamed-project");
}

TEST_F(ProjectsHome, RecentHomesPerProjectFirst) {
  std::vector<std::string> list{"a", "lab", "b"};
  // An entry already present moves to the front and is not added twice.
  projects::push_recent(list, "lab");
  EXPECT_EQ(list, (std::vector<std::string>{"lab", "a", "b"}));
  std::vector<std::string> full;
  // The list holds 16 entries: pushing `s0` to `s16` makes 17, so the oldest, `s0`, drops off and
  // `s1` is last.
  for (int i = 0; i < 17; ++i) projects::push_recent(full, "s" + std::to_string(i));
  EXPECT_EQ(full.size(), 16u);
  EXPECT_EQ(full.front(), "s16");
  EXPECT_EQ(full.back(), "s1");

  EXPECT_TRUE(projects::recent_home_projects(std::nullopt).empty());
  // Without a project only the shared list gets the entry; with one, both the shared list and the
  // project's own do. Names are trimmed, and a blank one is not recorded.
  projects::record_recent_home(std::nullopt, "z");
  projects::record_recent_home(std::string("p"), " y ");
  projects::record_recent_home(std::string("p"), "x");
  projects::record_recent_home(std::string("p"), "   ");
  EXPECT_EQ(slurp(dir_ / "home/recent_home"), "x\ny\nz");
  EXPECT_EQ(slurp(dir_ / "home/recent_home_projects/p"), "x\ny");
  // The project's own list, x and y, comes first; the shared list then adds only what is not there
  // yet, which is z.
  EXPECT_EQ(projects::recent_home_projects(std::string("p")), (std::vector<std::string>{"x", "y", "z"}));
  EXPECT_EQ(projects::recent_home_projects(std::nullopt), (std::vector<std::string>{"x", "y", "z"}));
  std::ofstream(dir_ / "home/recent_home") << "\n  q  \n\nx\n";
  EXPECT_EQ(projects::read_recent_list(dir_ / "home/recent_home"), (std::vector<std::string>{"q", "x"}));
  EXPECT_TRUE(projects::read_recent_list(dir_ / "missing").empty());
}

}  // namespace
}  // namespace qel::store
