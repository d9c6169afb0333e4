// Inline markup, colour decisions and the help layouts of the real tree.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "cli/core/dispatch.hpp"
#include "cli/args/helpfmt.hpp"
#include "support/env.hpp"
#include "support/files.hpp"

namespace qel::cli {
namespace {

using helpfmt::render_inline_markup;

const std::string B = "\x1b[1m", b = "\x1b[22m", C = "\x1b[36m", c = "\x1b[39m";

struct Markup {
  std::string in;
  std::string colored;
  std::string plain;
};

class MarkupCases : public ::testing::TestWithParam<Markup> {};

TEST_P(MarkupCases, RendersWithAndWithoutColour) {
  const auto& m = GetParam();
  EXPECT_EQ(render_inline_markup(m.in, true), m.colored);
  EXPECT_EQ(render_inline_markup(m.in, false), m.plain);
}

INSTANTIATE_TEST_SUITE_P(
    Spans, MarkupCases,
    ::testing::Values(
        Markup{"run `qel ready` now", "run " + C + "qel ready" + c + " now", "run qel ready now"},
        // An empty span is no span; the second backtick may open one with a later backtick.
        Markup{"a `` b` c", "a `" + C + " b" + c + " c", "a ` b c"},
        Markup{"**bold `code`**", B + "bold " + C + "code" + c + b, "bold code"},
        Markup{"see [the docs](http://x) and [word] and [open](no-close", "see the docs and [word] and [open](no-close",
               "see the docs and [word] and [open](no-close"},
        Markup{"## Title\nbody # not", B + "Title" + b + "\nbody # not", "Title\nbody # not"},
        Markup{"####### seven", "####### seven", "####### seven"},
        Markup{"#\ttab", B + "tab" + b, "tab"},
        Markup{"#", "#", "#"},
        Markup{"`a\n b`", C + "a\n b" + c, "a\n b"},
        Markup{"`a\nb`", "`a\nb`", "`a\nb`"},
        Markup{"\x1b[1;31mred\x1b[0m", "\x1b[1;31mred\x1b[0m", "\x1b[1;31mred\x1b[0m"},
        Markup{"\x1b", "\x1b", "\x1b"},
        Markup{"** open `x`", "** open " + C + "x" + c, "** open x"},
        Markup{"em — dash `漢字`", "em — dash " + C + "漢字" + c, "em — dash 漢字"}));

TEST(Markup, FindCloserLineRule) {
  EXPECT_EQ(helpfmt::find_closer("ab`", 0, "`"), 2u);
  EXPECT_EQ(helpfmt::find_closer("a\n\tb`", 0, "`"), 4u);
  EXPECT_FALSE(helpfmt::find_closer("a\nb`", 0, "`"));
  EXPECT_FALSE(helpfmt::find_closer("a\n`", 0, "`"));
  EXPECT_FALSE(helpfmt::find_closer("abc", 0, "`"));
}

// The colour variables cleared, then `vars` set, for one scope.
struct Env : qel::test::EnvGuard {
  explicit Env(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (const char* n : {"CLICOLOR_FORCE", "NO_COLOR", "CLICOLOR", "FORCE_COLOR"}) unset(n);
    for (auto [n, v] : vars) set(n, v);
  }
};

TEST(Colour, DecisionFollowsTheVariables) {
  struct Row {
    std::initializer_list<std::pair<const char*, const char*>> env;
    bool tty;
    bool want;
  };
  const Row rows[] = {
      {{{"CLICOLOR_FORCE", "1"}, {"NO_COLOR", "1"}}, false, true},
      {{{"CLICOLOR_FORCE", "0"}}, true, true},
      {{{"CLICOLOR_FORCE", "0"}}, false, false},
      {{{"CLICOLOR_FORCE", ""}}, false, false},
      {{{"CLICOLOR_FORCE", "00"}}, false, true},
      {{{"CLICOLOR_FORCE", "yes"}}, false, true},
      {{{"NO_COLOR", ""}}, true, false},
      {{{"CLICOLOR", "0"}}, true, false},
      {{{"CLICOLOR", "1"}}, false, false},
      {{{"CLICOLOR", "no"}}, true, true},
      {{}, true, true},
      {{}, false, false},
  };
  for (const auto& r : rows) {
    Env env(r.env);
    EXPECT_EQ(color_decision(r.tty), r.want);
  }
}

std::string fixture(const std::string& name) {
  std::string path = QEL_TEST_FIXTURES;
  path += '/';
  path += name;
  return qel::test::slurp(path);
}

std::string help_of(std::vector<std::string_view> names, bool long_help) {
  static const argparse::CmdDef root = completed_cli();
  argparse::CmdPath path{&root};
  for (auto n : names) path.push_back(path.back()->find_sub(n));
  return render_inline_markup(helpfmt::help_text(path, long_help) + "\n", false);
}

TEST(HelpLayout, GoldenTexts) {
  EXPECT_EQ(help_of({}, true), fixture("root_help.txt"));
  EXPECT_EQ(help_of({}, false), fixture("root_help.txt"));
  EXPECT_EQ(help_of({"send"}, false), fixture("send_help.txt"));
  EXPECT_EQ(help_of({"ring"}, true), fixture("ring_long_help.txt"));
  EXPECT_EQ(help_of({"ring"}, false), fixture("ring_short_help.txt"));
  EXPECT_EQ(help_of({"whoami"}, true), fixture("whoami_long_help.txt"));
}

TEST(HelpLayout, RootListsShareOneColumn) {
  std::string h = help_of({}, false);
  auto users = h.find("User commands:\n");
  auto agents = h.find("\nAgent commands:\n");
  ASSERT_NE(users, std::string::npos);
  ASSERT_NE(agents, std::string::npos);
  // The name column is 8 wide (endpoint) in both lists.
  EXPECT_NE(h.find("\n  adapter   Adapter"), std::string::npos);
  EXPECT_NE(h.find("\n  endpoint  Endpoint"), std::string::npos);
  EXPECT_NE(h.find("\n  node      The per-machine supervisor: run, stop, or status [aliases: daemon]\n"),
            std::string::npos);
  EXPECT_LT(h.find("\n  update "), agents);
  EXPECT_GT(h.find("\n  api "), agents);
  for (const char* hidden : {"\n  qel ", "spool-audit"}) EXPECT_EQ(h.find(hidden), std::string::npos) << hidden;
}

}  // namespace
}  // namespace qel::cli
