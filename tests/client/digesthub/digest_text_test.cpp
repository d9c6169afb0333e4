#include "client/digesthub/digest_text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace qel::client::digesthub {
namespace {

using wire::msg::DigestEntry;
using wire::msg::Turn;
using E = DigestEntry;

TEST(DigestText, EachEntryKindRendersAsItsLine) {
  struct Case {
    std::string_view name;
    Turn turn;
    std::string_view want;
  } cases[] = {
      {"input folded", Turn{"  two\n words ", {}, 1, false}, "» two words\n"},
      {"blank input still shows", Turn{"   ", {}, {}, false}, "» \n"},
      {"agent folded", Turn{{}, {E{E::Agent{" a\tb ", {}, {}}}}, {}, false}, "  a b\n"},
      {"blank agent silent", Turn{{}, {E{E::Agent{" \n ", {}, {}}}, E{E::Agent{"", {}, {}}}}, {}, false}, ""},
      {"sprint", Turn{{}, {E{E::ToolSprint{{{"Bash", "ls  -la"}, {"Read", ""}}, {}, {}}}}, {}, false},
       "  used: Bash(ls  -la), Read\n"},
      {"boundary", Turn{{}, {E{E::Boundary{"compact", {}}}}, {}, false}, "── /compact ──\n"},
      {"context", Turn{{}, {E{E::Context{"vun_message", " hi\nthere ", {}}}}, {}, false},
       "  + [vun_message] hi there\n"},
      {"context with empty body", Turn{{}, {E{E::Context{"k", "", {}}}}, {}, false}, "  + [k] \n"},
  };
  for (const auto& c : cases) EXPECT_EQ(render_digest_text({c.turn}), c.want) << c.name;
  EXPECT_EQ(render_digest_text({}), "");
  EXPECT_EQ(render_digest_text({Turn{"q", {E{E::Agent{"a", 1, {}}}}, 0, false}, Turn{"r", {}, 2, false}}),
            "» q\n  a\n» r\n");
}

std::vector<std::string> lines_of(std::string_view letters) {
  std::vector<std::string> out;
  for (char c : letters) out.emplace_back(1, c);
  return out;
}

TEST(DigestFollowLines, OnlyWhatTheLastDocumentDidNotHaveIsNew) {
  struct Case {
    std::string_view name, before, now, fresh;
  } cases[] = {
      {"first document", "", "abc", "abc"},
      {"append", "abc", "abcde", "de"},
      {"same document", "abc", "abc", ""},
      {"emptied", "abc", "", ""},
      {"slide", "abcd", "cd", ""},
      {"slide and append", "abcd", "cdef", "ef"},
      {"reset", "abc", "xyz", "xyz"},
      {"last line changed in place", "abc", "abC", "C"},
      {"changed in place while sliding", "abcd", "bcDe", "De"},
      {"a line again that left the front", "abc", "bca", "a"},
      {"a repeated line once more", "aa", "aaa", "a"},
      {"inserted in the middle", "abcd", "abXcd", "X"},
  };
  for (const auto& c : cases) {
    const auto now = lines_of(c.now);
    std::string fresh;
    for (auto j : new_lines(lines_of(c.before), now)) fresh += now[j];
    EXPECT_EQ(fresh, c.fresh) << c.name;
  }
}

// Against the textbook table: as few lines new as a longest common subsequence leaves,
// and the lines not new read, in order, as a subsequence of the document before.
TEST(DigestFollowLines, AsFewNewLinesAsACommonSubsequenceLeaves) {
  std::mt19937 gen(7);
  for (int round = 0; round < 2000; ++round) {
    auto pick = [&] {
      std::string s(gen() % 12, ' ');
      for (auto& c : s) c = static_cast<char>('a' + gen() % 3);
      return s;
    };
    const std::string before = pick(), now = pick();
    std::vector<std::vector<std::size_t>> t(before.size() + 1, std::vector<std::size_t>(now.size() + 1, 0));
    for (std::size_t i = 1; i <= before.size(); ++i)
      for (std::size_t j = 1; j <= now.size(); ++j)
        t[i][j] = before[i - 1] == now[j - 1] ? t[i - 1][j - 1] + 1 : std::max(t[i - 1][j], t[i][j - 1]);
    const auto fresh = new_lines(lines_of(before), lines_of(now));
    ASSERT_EQ(fresh.size(), now.size() - t[before.size()][now.size()]) << before << " -> " << now;
    std::string kept;
    for (std::size_t j = 0; j < now.size(); ++j)
      if (std::find(fresh.begin(), fresh.end(), j) == fresh.end()) kept += now[j];
    std::size_t at = 0;
    for (char c : before) at += at < kept.size() && kept[at] == c;
    EXPECT_EQ(at, kept.size()) << before << " -> " << now;
  }
}

TEST(DigestFollowLines, ALongSlidWindowNeedsNoReprint) {
  // The oldest of three long turns leaves as a new one opens, with repeated lines in
  // every turn.
  std::vector<std::string> before, now;
  for (int t = 0; t < 3; ++t)
    for (int i = 0; i < 3000; ++i) before.push_back(i % 10 == 0 ? "  + [vun_message] ok" : std::to_string(t * 10000 + i));
  now.assign(before.begin() + 3000, before.end());
  now.push_back("» next");
  now.push_back("  + [vun_message] ok");
  std::vector<std::size_t> want{now.size() - 2, now.size() - 1};
  EXPECT_EQ(new_lines(before, now), want);
  // Made wholly anew, every line is new.
  std::vector<std::string> other;
  for (int i = 0; i < 5000; ++i) other.push_back("x" + std::to_string(i));
  EXPECT_EQ(new_lines(before, other).size(), other.size());
}

TEST(DigestFollowLines, AFollowPrintsEachUpdatesNewLinesOnce) {
  auto note = [](std::string body) { return E{E::Context{"vun_message", std::move(body), {}}}; };
  FollowText follow;
  EXPECT_EQ(follow.take({1, 0, {Turn{{}, {note("one")}, {}, true}}}), "  + [vun_message] one\n");
  // A turn that holds only notes comes again whole with every message.
  EXPECT_EQ(follow.take({2, 0, {Turn{{}, {note("one"), note("two")}, {}, true}}}), "  + [vun_message] two\n");
  EXPECT_EQ(follow.take({3, 0, {Turn{{}, {note("one"), note("two"), note("two")}, {}, true}}}),
            "  + [vun_message] two\n");
  // Positions that come when the turn ends change no line.
  EXPECT_EQ(follow.take({4, 0, {Turn{{}, {note("one"), note("two"), note("two")}, {}, false}}}), "");
  // An update from the second turn on keeps the first.
  EXPECT_EQ(follow.take({5, 1, {Turn{"q", {E{E::Agent{"a", {}, {}}}}, {}, true}}}), "» q\n  a\n");
  EXPECT_EQ(follow.take({6, 1, {Turn{"q", {E{E::Agent{"a", {}, {}}}, E{E::ToolSprint{{{"Bash", "ls"}}, {}, {}}}}, {}, true}}}),
            "  used: Bash(ls)\n");
  // The window moves on: the first turn leaves and a sprint grows in place.
  EXPECT_EQ(follow.take({7, 0, {Turn{"q", {E{E::Agent{"a", {}, {}}}, E{E::ToolSprint{{{"Bash", "ls"}, {"Read", ""}}, {}, {}}}}, {}, true}}}),
            "  used: Bash(ls), Read\n");
}

TEST(DigestText, JsonForms) {
  EXPECT_EQ(update_to_json({7, 2, {}}), R"({"version":7,"from":2,"turns":[]})");
  EXPECT_EQ(digest_to_pretty_json({{Turn{{}, {}, {}, false}}}),
            "{\n  \"turns\": [\n    {\n      \"input\": null,\n      \"entries\": []\n    }\n  ]\n}");
}

}  // namespace
}  // namespace qel::client::digesthub
