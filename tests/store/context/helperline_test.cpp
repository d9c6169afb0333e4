// The helper fetch log on real files, and the rule that finds absolute paths in text.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "store/context/helper_paths.hpp"
#include "store/context/helperline.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace hl = qel::store::helperline;
using qel::store::HelperLine;

TEST(HelperPaths, AbsoluteLookingWordsInOrder) {
  struct Case {
    std::string text;
    std::size_t max;
    std::vector<std::string> want;
  };
  // A root with nothing after it (C:\, C:, / or a lone ~) is no path, but ~/ is. Punctuation is
  // stripped from both ends, repeatedly if needed, and duplicates are dropped after that, so "/a
  // /a. (/a)" gives one entry. The no-break space and the ideographic space also separate words.
  const std::vector<Case> cases = {
      {"see ~/notes.md, (C:\\work\\a.txt) and /tmp/x.", 5, {"~/notes.md", "C:\\work\\a.txt", "/tmp/x"}},
      {"`/tmp/x`, \"d:/y\"; '<~/z>'", 5, {"/tmp/x", "d:/y", "~/z"}},
      {"./rel/path https://srv/a rel/b C:\\ C: x ~ / ~/ /x", 5, {"~/", "/x"}},
      {"/a /b /c /d /e /f /g", 5, {"/a", "/b", "/c", "/d", "/e"}},
      {"/a /a. (/a)", 5, {"/a"}},
      {"/a\u00a0/b\u3000/c", 5, {"/a", "/b", "/c"}},
      {"(/a).).", 5, {"/a"}},
      {"/a /b", 0, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(hl::extract_paths(c.text, c.max), c.want) << c.text;
}

TEST(HelperLog, AppendsCompactLinesAndKeepsTheNewest) {
  qel::test::TempDir dir{"qel-helper"};
  const auto file = dir.path() / "helper-fetch.jsonl";
  EXPECT_TRUE(hl::read_helper_fetch(dir.path()).empty());
  // The line has neither a closing brace nor a newline. append() must end it first, or the new
  // record would be glued to it and lost as well.
  qel::test::put(file, R"({"msg_id":"cut","path":"/p")");
  ASSERT_TRUE(hl::append(dir.path(), {"m1", "/tmp/x", "https://n/x", 5}));
  EXPECT_EQ(qel::test::slurp(file),
            "{\"msg_id\":\"cut\",\"path\":\"/p\"\n{\"msg_id\":\"m1\",\"path\":\"/tmp/x\",\"url\":\"https://n/x\",\"at_ms\":5}\n");
  EXPECT_EQ(hl::read_helper_fetch(dir.path()), (std::vector<HelperLine>{{"m1", "/tmp/x", "https://n/x", 5}}));

  // The cut line counts among the 256 until it falls out.
  for (std::uint64_t i = 2; i <= 255; ++i) ASSERT_TRUE(hl::append(dir.path(), {"", "/p", "u", i}));
  // The cut line, m1 and the records 2 to 255 make 1 + 1 + 254 = 256 lines, exactly the limit. The
  // next append drops the cut line, and the one after that drops m1.
  EXPECT_TRUE(qel::test::slurp(file).starts_with(R"({"msg_id":"cut")"));
  ASSERT_TRUE(hl::append(dir.path(), {"", "/p", "u", 256}));
  EXPECT_TRUE(qel::test::slurp(file).starts_with(R"({"msg_id":"m1")"));
  ASSERT_TRUE(hl::append(dir.path(), {"", "/p", "u", 257}));
  const auto text = qel::test::slurp(file);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 256);
  EXPECT_TRUE(text.starts_with(R"({"msg_id":"","path":"/p","url":"u","at_ms":2})")) << text.substr(0, 80);
  // The helper file used for shortening must not be left behind.
  EXPECT_FALSE(fs::exists(dir.path() / "helper-fetch.jsonl.trim"));
  ASSERT_TRUE(hl::append(dir.path(), {"", "/p", "u", 258}));
  const auto got = hl::read_helper_fetch(dir.path());
  ASSERT_EQ(got.size(), 64u);
  // Reading returns at most 64 records, the newest ones in file order: 258 - 64 + 1 = 195.
  EXPECT_EQ(got.front().at_ms, 195u);
  EXPECT_EQ(got.back().at_ms, 258u);
}

TEST(HelperLog, ReadTakesTheLast64WellFormedRecords) {
  qel::test::TempDir dir{"qel-helper"};
  // The first line is not JSON and the second lacks at_ms. The good lines end in \r\n and must
  // still parse; of the 100, the last 64 start at 37.
  std::string text = "not json\n{\"msg_id\":\"a\",\"path\":\"/p\",\"url\":\"u\"}\n";
  for (int i = 1; i <= 100; ++i)
    text += R"({"msg_id":"m","path":"/p","url":"u","at_ms":)" + std::to_string(i) + "}\r\n";
  qel::test::put(dir.path() / "helper-fetch.jsonl", text);
  const auto got = hl::read_helper_fetch(dir.path());
  ASSERT_EQ(got.size(), 64u);
  EXPECT_EQ(got.front().at_ms, 37u);
  EXPECT_EQ(got.back().at_ms, 100u);
}

// No lock is held here, so append() has to keep whole lines and the shortening apart between
// threads by itself. The 4 x 80 = 320 records exceed the limit, and 256 lines must remain.
TEST(HelperLog, ConcurrentAppendsLoseNothing) {
  qel::test::TempDir dir{"qel-helper"};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 80; ++i) (void)hl::append(dir.path(), {std::to_string(t), "/p", "u", std::uint64_t(i)});
    });
  for (auto& th : threads) th.join();
  const auto text = qel::test::slurp(dir.path() / "helper-fetch.jsonl");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 256);
  // The four writers' last records all survive the shortening.
  const auto got = hl::read_helper_fetch(dir.path());
  // A writer's final record can be followed by at most the 3 x 80 = 240 records of the others,
  // fewer than 256, so it survives in any interleaving.
  for (int t = 0; t < 4; ++t)
    EXPECT_NE(text.find(R"({"msg_id":")" + std::to_string(t) + R"(","path":"/p","url":"u","at_ms":79})"), std::string::npos)
        << t;
  EXPECT_EQ(got.size(), 64u);
}

TEST(HelperIds, DigestAndUserInputRecords) {
  // Joined without a separator, both pairs would be "abc" and share a digest.
  EXPECT_NE(hl::digest_id("ab", "c"), hl::digest_id("a", "bc"));
  // The first sixteen bytes of sha256("a\0b").
  EXPECT_EQ(hl::digest_id("a", "b"), "59b271ae1bbcb1d31d41929817f4b16f");
  // Seven paths with one repeat leave six distinct ones. The cap of five then drops /f, so /e
  // comes last.
  const auto recs = hl::user_input_path_records("alpha", "s1", "look at /a", {"/a", "/b", "/a", "/c", "/d", "/e", "/f"});
  ASSERT_EQ(recs.size(), 5u);
  EXPECT_EQ(recs[0], (hl::UserInputPathRecord{"alpha", "s1", hl::digest_id("s1", "look at /a"), "/a", 86400000}));
  EXPECT_EQ(recs[4].path, "/e");
  // The id is derived from the session and the whole input, so records from one input share it and
  // differ only in their path.
  for (const auto& r : recs) EXPECT_EQ(r.msg_id, recs[0].msg_id);
}

}  // namespace
