// Line readers and list filters of the stores.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "store/context/monic.hpp"
#include "store/context/project_index.hpp"
#include "store/context/syncmerge.hpp"
#include "store/util/lines.hpp"
#include "store/iolog/sessions_log.hpp"
#include "store/access/surfaces.hpp"
#include "support/temp_home.hpp"

namespace {
namespace lines_test {

using namespace qel::store;
using qel::store::split_lines;
using Texts = std::vector<std::string>;

// Gives nothing for a line with anything but digits and spaces. A line of spaces alone would pass
// and make stoi throw, so the parser relies on blank lines being skipped before it is called.
std::optional<int> as_int(std::string_view line) {
  if (line.empty() || line.find_first_not_of("0123456789 ") != std::string_view::npos) return std::nullopt;
  return std::stoi(std::string(line));
}

// trimmed_lines strips white space, Unicode kinds included, and drops what is then empty.
// nonempty_lines drops only lines of no length and otherwise keeps the text; one carriage return
// goes with the line feed, so "a\r\r\n" keeps its first one.
TEST(LineRule, SplitTrimAndKeep) {
  struct Case {
    std::string text;
    Texts trimmed, nonempty;
  };
  const Case cases[] = {
      {"", {}, {}},
      {"a\n", {"a"}, {"a"}},
      {"a\r\nb", {"a", "b"}, {"a", "b"}},
      {"a\n\nb\r", {"a", "b"}, {"a", "b\r"}},  // a last carriage return without a line feed stays
      {" x \n  \n\u3000y\u00a0", {"x", "y"}, {" x ", "  ", "\u3000y\u00a0"}},
      {"a\r\r\n", {"a"}, {"a\r"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trimmed_lines(c.text), c.trimmed) << c.text;
    EXPECT_EQ(nonempty_lines(c.text), c.nonempty) << c.text;
  }
  // A line feed ends a line and does not open another, so two of them give two lines, not three.
  EXPECT_EQ(split_lines("\n\n").size(), 2u);
}

TEST(LineRule, JsonlSkipsBlankAndBadLinesButReadsOn) {
  EXPECT_EQ(parse_jsonl<int>("1\n\n x\n 2\r\n   \n3", as_int), (std::vector<int>{1, 2, 3}));
  // Equal lines are kept, not merged.
  EXPECT_EQ(parse_jsonl<int>("1\n1", as_int), (std::vector<int>{1, 1}));

  qel::test::TempDir tmp("qel-lines");
  const auto file = tmp.path() / "f.jsonl";
  std::ofstream(file) << "1\r\n\n2\nbad\n3\xff\n4\n";
  // read_lines keeps blank lines and stops at the first line that is not UTF-8.
  EXPECT_EQ(read_lines(std::ifstream(file)), (Texts{"1", "", "2", "bad"}));
  // "bad" is merely skipped, but the line with byte 0xff ends the reading, so the valid 4 after it
  // is never reached.
  EXPECT_EQ(read_jsonl<int>(std::ifstream(file), as_int), (std::vector<int>{1, 2}));
  // A file that can't be opened reads as no lines.
  EXPECT_TRUE(read_lines(std::ifstream(tmp.path() / "missing")).empty());
}

// Common names follow the first list, repeats included, and lose their "monics/" prefix; "x" is in
// both lists but lacks the prefix. Pairs need a name starting with "p-", and their value may be
// empty. Conflict copies are matched by the bare prefix ".conflicts", so ".conflictsX" goes too.
// All these comparisons mind case.
TEST(ListFilters, MonicsProjectPairsConflictsSurfaces) {
  EXPECT_EQ(monic::common_monic_names({"monics/a", "x", "monics/b", "monics/a", "monics/c"},
                                      {"monics/a", "x", "monics/c", "Monics/b"}),
            (Texts{"a", "a", "c"}));
  EXPECT_TRUE(monic::common_monic_names({"monics/a"}, {}).empty());
  EXPECT_EQ(projindex::project_pair_lines({{"p-1", "x"}, {"p", "y"}, {"p-", ""}, {"q-1", "z"}, {"P-2", "w"}}),
            (Texts{"p-1:x", "p-:"}));
  EXPECT_EQ(syncmerge::without_conflict_copies({".conflicts/a", "b", ".conflict", ".Conflicts/x", ".conflictsX"}),
            (Texts{"b", ".conflict", ".Conflicts/x"}));
  auto open = access::default_open_surface_names();
  ASSERT_EQ(open.size(), 2u);
  EXPECT_EQ(open[0], "DISCOVER");
  EXPECT_EQ(open[1], "WEB");
  for (const auto& row : access::CONTROL_SURFACES)
    if (row.name == "DISCOVER") {
      EXPECT_EQ(open[0].data(), std::string_view(row.name).data());  // the table's own text
    }
}

// The position counts every entry, also one with its own ordinal: with base 7 the third entry gets
// 7 + 2 = 9, not 8.
TEST(SessionsLogNumbering, OwnOrdinalElseBasePlusPosition) {
  std::vector<SessionEntry> run(3);
  run[1].ordinal = 40;
  auto numbered = sessions_log::number_entries(run, 7);
  ASSERT_EQ(numbered.size(), 3u);
  EXPECT_EQ(numbered[0].ordinal, 7u);
  EXPECT_EQ(numbered[1].ordinal, 40u);
  EXPECT_EQ(numbered[2].ordinal, 9u);
  EXPECT_FALSE(run[0].ordinal);  // the input is left alone
}

}  // namespace lines_test
}  // namespace
