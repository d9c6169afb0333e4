/*
 * Builds small archives with shell commands, unpacks each into a fresh directory and checks either
 * the resulting tree or the error's kind and text. Source, destination and a directory that must
 * stay untouched are siblings under one temporary directory, so an entry that climbs one level out
 * of the destination would land beside them. The untouched directory is checked after each case,
 * whether unpacking succeeded or not. A last test checks the modes of unpacked files against the
 * process's umask.
 */
#include "client/release_archive.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace qel::client::archive {
namespace {

namespace fs = std::filesystem;
using K = UnpackError::Kind;

int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

// Paths relative to the root, sorted because directory iteration has no fixed order. Links to
// directories are listed but not entered. An error ends the walk, so a root that doesn't exist
// gives an empty list.
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    out.push_back(it->path().lexically_relative(root).string());
  std::sort(out.begin(), out.end());
  return out;
}

// Each archive is made by tar from a small tree; -P keeps the crafted names as
// written, as a hostile archive would carry them.
TEST(ReleaseArchive, UnpacksATreeAndRefusesWhatReachesOutside) {
  test::TempDir t("qel-unpack");
  ASSERT_TRUE(t.made());
  const fs::path outside = t.path() / "outside";
  test::put(outside / "secret", "keep\n");

  struct Case {
    std::string what;
    std::string make;  // run in a fresh source directory; writes ../a.tar
    // Empty when unpacking must succeed.
    std::optional<K> fails;
    // The exact error text; left empty where the wording is not compared.
    std::string text;
    // True asks for an empty destination after the failure. False checks nothing, since some
    // entries may be on disk by the time the refusal comes.
    bool extracted_nothing;  // refused before tar unpacked anything
  };
  // In a/../../f the depth goes 1, 0, then below the root, so a name that starts inside still
  // climbs out. In the chain, s points to the destination itself, so s/.. is the destination's
  // parent and t would reach the outside directory, though read as plain text s/../outside stays
  // inside.
  const std::vector<Case> cases = {
      {"a tree with a link that stays inside",
       "mkdir -p bin docs/deep && echo t > bin/tool && echo d > docs/deep/page && ln -s ../bin/tool docs/t && "
       "tar -czf ../a.tar bin docs",
       std::nullopt, "", false},
      {"a member climbing out",
       "echo x > secret && tar -cPf ../a.tar --transform 's,^,../outside/,' secret", K::Refused,
       "entry ../outside/secret climbs outside the archive", true},
      {"a member climbing out midway",
       "mkdir a && echo x > a/f && tar -cPf ../a.tar --transform 's,^a/f$,a/../../f,' a/f", K::Refused,
       "entry a/../../f climbs outside the archive", true},
      {"an absolute member", "echo x > f && tar -cPf ../a.tar --transform 's,^,/tmp/,' f", K::Refused,
       "entry /tmp/f climbs outside the archive", true},
      {"a hard link out of the tree",
       "echo a > f && ln f g && tar -cPf ../a.tar --transform 's,^f$,../outside/secret,RSh' f g", K::Refused,
       "entry g is a hard link outside the archive (../outside/secret)", true},
      {"a link to an absolute path", "ln -s /etc/passwd passwd && tar -cf ../a.tar passwd", K::Refused,
       "entry passwd links outside the archive (/etc/passwd)", true},
      {"a link climbing out", "mkdir d && ln -s ../../outside d/up && tar -cf ../a.tar d", K::Refused,
       "entry d/up links outside the archive (../../outside)", true},
      // Each link alone reads as inside; together they leave the tree.
      {"a chain of links", "ln -s . s && ln -s s/../outside t && tar -cf ../a.tar s t", K::Refused,
       "entry t links outside the archive (s/../outside)", false},
      {"a named pipe", "mkfifo p && tar -cf ../a.tar p", K::Refused, "entry p is not a file, directory or link",
       false},
      {"not an archive", "head -c 3000 /dev/urandom | gzip > ../a.tar && truncate -s 100 ../a.tar", K::Exit, "",
       true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const fs::path src = t.path() / ("src" + std::to_string(i));
    const fs::path dest = t.path() / ("dest" + std::to_string(i));
    fs::create_directories(src);
    fs::create_directories(dest);
    // Each command writes ../a.tar, which is the temporary directory's a.tar because the shell
    // first enters the source directory. Its status must be 0, or unpack would be tested on
    // nothing.
    ASSERT_EQ(sh("cd '" + src.string() + "' && (" + c.make + ") 2>/dev/null"), 0) << c.what;
    auto r = unpack(t.path() / "a.tar", dest, std::chrono::seconds(60));
    if (!c.fails) {
      ASSERT_TRUE(r) << c.what << ": " << r.error().text;
      EXPECT_EQ(tree(dest), (std::vector<std::string>{"bin", "bin/tool", "docs", "docs/deep", "docs/deep/page",
                                                      "docs/t"}));
      // Read through the link: docs/t leads to ../bin/tool, so it must give the tool's text.
      EXPECT_EQ(test::slurp(dest / "docs" / "t"), "t\n");
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().kind, *c.fails) << c.what << ": " << r.error().text;
      if (!c.text.empty()) {
        EXPECT_EQ(r.error().text, c.text) << c.what;
      }
      if (*c.fails == K::Exit) {
        // GNU tar exits with 2 on a fatal error, and the code is passed on to the caller.
        EXPECT_EQ(r.error().code, std::optional<std::uint32_t>(2u)) << c.what;
        EXPECT_FALSE(r.error().text.empty()) << c.what;
      }
    }
    if (c.extracted_nothing) {
      EXPECT_TRUE(tree(dest).empty()) << c.what;
    }
    // The content shows an overwrite and the listing below shows an added file, so both are
    // needed.
    EXPECT_EQ(test::slurp(outside / "secret"), "keep\n") << c.what;
    EXPECT_EQ(tree(outside), std::vector<std::string>{"secret"}) << c.what;
    // The cases share one archive path. Removing it keeps a case from unpacking the archive of the
    // one before.
    fs::remove(t.path() / "a.tar");
  }
}

// Owners and modes come from this process, not from the archive.
TEST(ReleaseArchive, ModesFromTheArchiveAreNotTaken) {
  test::TempDir t("qel-unpack");
  ASSERT_TRUE(t.made());
  const fs::path src = t.path() / "src";
  test::put(src / "f", "x");
  ::chmod((src / "f").c_str(), 06777);
  ASSERT_EQ(sh("cd '" + src.string() + "' && tar -cf ../a.tar f"), 0);
  const fs::path dest = t.path() / "dest";
  fs::create_directories(dest);
  // The umask belongs to the whole process, so it is fixed for the unpacking only and put back
  // before an assertion can leave the test.
  const mode_t old = ::umask(022);
  auto r = unpack(t.path() / "a.tar", dest, std::chrono::seconds(60));
  ::umask(old);
  ASSERT_TRUE(r) << r.error().text;
  struct stat st {};
  ASSERT_EQ(::stat((dest / "f").c_str(), &st), 0);
  // The file was packed with 06777. Taking 022 away from 0777 leaves 0755, and the set-user and
  // set-group bits must be gone as well.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

}  // namespace
}  // namespace qel::client::archive
