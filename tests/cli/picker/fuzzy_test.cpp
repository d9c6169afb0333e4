// The picker's fuzzy filter: atom syntax, case and diacritic folding, and ordering by
// score with ties kept in input order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/picker/fuzzy.hpp"

namespace qel::cli::picker::fuzzy {
namespace {

std::vector<std::string> matches(std::string_view pattern, const std::vector<std::string>& names) {
  std::vector<std::string_view> views(names.begin(), names.end());
  std::vector<std::string> out;
  for (std::size_t i : filter(pattern, views)) out.push_back(names[i]);
  return out;
}

TEST(PickerFuzzy, AtomKindsAndNegationSelectTheRightCandidates) {
  const std::vector<std::string> names{"api-server", "web-api", "apiary", "mapping", "Backend_API"};
  struct Case {
    std::string pattern;
    std::vector<std::string> expect_set;  // sorted compare below
  };
  const std::vector<Case> cases{
      {"'api", {"api-server", "web-api", "apiary", "Backend_API"}},  // substring, case folded
      {"^api", {"api-server", "apiary"}},                           // prefix
      {"api$", {"web-api", "Backend_API"}},                         // suffix
      {"^apiary$", {"apiary"}},                                     // exact
      {"ap !web", {"api-server", "apiary", "mapping", "Backend_API"}},
      {"!'api", {"mapping"}},
      {"asr", {"api-server"}},        // letters in order, not adjacent
      {"ap ng", {"mapping"}},         // every atom must match
      {"\\^api", {}},                 // an escaped marker is literal
      {"zzz", {}},
  };
  for (const auto& c : cases) {
    auto got = matches(c.pattern, names);
    auto want = c.expect_set;
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << "pattern " << c.pattern;
  }
}

TEST(PickerFuzzy, EscapedSpaceStaysInsideTheAtom) {
  const std::vector<std::string> names{"a b", "ab", "a-b"};
  EXPECT_EQ(matches("'a\\ b", names), std::vector<std::string>{"a b"});
  // Unescaped, the space splits two atoms that all three satisfy.
  EXPECT_EQ(matches("a b", names).size(), 3u);
}

TEST(PickerFuzzy, WordStartsScoreHigherAndTiesKeepInputOrder) {
  // "ab" at word starts (a-b...) beats the same letters buried inside a word.
  const std::vector<std::string> names{"xaxbx", "alpha-beta", "zzab"};
  auto got = matches("ab", names);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got.front(), "alpha-beta");
  // Equal candidates keep their input order.
  const std::vector<std::string> same{"dup", "dup", "dup"};
  std::vector<std::string_view> views(same.begin(), same.end());
  EXPECT_EQ(filter("dup", views), (std::vector<std::size_t>{0, 1, 2}));
}

TEST(PickerFuzzy, PlainLettersMatchAccentedOnesUnlessTheAtomHoldsAnAccent) {
  const std::vector<std::string> names{"caf\u00e9", "cafe", "CAF\u00c9-2"};
  EXPECT_EQ(matches("cafe", names).size(), 3u);
  auto accented = matches("caf\u00e9", names);
  std::sort(accented.begin(), accented.end());
  EXPECT_EQ(accented, (std::vector<std::string>{"CAF\u00c9-2", "caf\u00e9"}));
}

TEST(PickerFuzzy, PatternWithoutAtomsKeepsEverything) {
  const std::vector<std::string> names{"b", "a"};
  EXPECT_EQ(matches("   ", names), names);
  EXPECT_TRUE(parse("   ").atoms.empty());
}

}  // namespace
}  // namespace qel::cli::picker::fuzzy
