// Status classes, glyphs, tab labels, adapter choices, project labels and session
// lines of the picker.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "cli/picker/display.hpp"

namespace qel::cli::picker {
namespace {

// These tests feed hand-built rows, projects and sessions to the picker's display functions and
// compare the resulting classes and strings. The first test changes one row step by step, so the
// order of its statements matters. It shows liveness deciding first, then for an online row the
// missing binding, then control, and last the agent link.
TEST(PickerDisplay, StatusClassRuleInOrder) {
  PickerRow r;
  r.liveness = Liveness::Suspended;
  EXPECT_EQ(status_class(r), StatusClass::Suspended);
  r.liveness = Liveness::Offline;
  r.controller = "x";
  EXPECT_EQ(status_class(r), StatusClass::Offline);
  r.liveness = Liveness::Online;
  r.unbound = true;
  EXPECT_EQ(status_class(r), StatusClass::Unbound);  // unbound wins over controlled
  // The controller set during the offline step is still there, so clearing the unbound flag is
  // enough to reach the controlled class.
  r.unbound = false;
  r.kind = "live_agent";
  EXPECT_EQ(status_class(r), StatusClass::OnlineControlled);
  r.controller.reset();
  EXPECT_EQ(status_class(r), StatusClass::OnlineHarnessOnly);  // link state absent counts as not linked
  r.agent_linked = true;
  EXPECT_EQ(status_class(r), StatusClass::Online);
  // Being held counts as control even with no controller named and the agent linked.
  r.held = true;
  EXPECT_EQ(status_class(r), StatusClass::OnlineControlled);
}

TEST(PickerDisplay, GlyphsAndLabels) {
  EXPECT_EQ(model::class_glyph(StatusClass::Offline, false), "\u25a2");
  // The glyph takes three bytes in UTF-8, so this size leaves no room for colour codes.
  EXPECT_EQ(model::class_glyph(StatusClass::Offline, false).size(), 3u);
  EXPECT_EQ(model::class_glyph(StatusClass::OnlineHarnessOnly, true), "\x1b[93m\u25a2\x1b[0m");
  EXPECT_EQ(model::category_label(Category::Project, "qel", "x"), "qel/");
  EXPECT_EQ(model::category_label(Category::ThisNode, "qel", "box"), "box (here)");
  EXPECT_EQ(model::category_label(Category::Subnets, "qel", "box"), "Subnets");
  auto choices = model::adapter_choices({{"claude", {"fast"}, {"mine"}}, {"codex", {}, {}}});
  // Each adapter first gives a bare choice with 0, then one choice with 1 for each name in its two
  // lists, first list first.
  std::vector<AdapterChoice> want{{"claude", std::nullopt, 0}, {"claude", "fast", 1}, {"claude", "mine", 1},
                                  {"codex", std::nullopt, 0}};
  EXPECT_EQ(choices, want);
  EXPECT_EQ(choices[2].label(), "claude:mine");
}

TEST(PickerDisplay, ParentFolderNamesAndProjectLabels) {
  struct Case {
    std::string path, want;
  };
  // The result is the component before the last one, whichever slash is used. A drive counts as a
  // component, so "C:\api" gives "C:", while "C:\" has nothing before it.
  for (const auto& c : std::vector<Case>{{"C:\\work\\acme\\api", "acme"},
                                         {"C:\\api", "C:"},
                                         {"/srv/old/api", "old"},
                                         {"/api", ""},
                                         {"api", ""},
                                         {"", ""},
                                         {"C:\\", ""}})
    EXPECT_EQ(model::parent_folder_name(c.path), c.want) << c.path;
  // The same label under different keys gets its parent folder added. The two "web" entries share
  // the key k4, so they stay bare.
  std::vector<ProjectEntry> projects{{"k1", "C:\\work\\acme\\api", "api"},
                                     {"k2", "D:\\old\\api", "api"},
                                     {"k3", "C:\\api", "api"},
                                     {"k4", "/x/web", "web"},
                                     {"k4", "/x/web", "web"}};
  EXPECT_EQ(model::project_labels(projects),
            (std::vector<std::string>{"api (acme)", "api (old)", "api (C:)", "web", "web"}));
}

TEST(PickerDisplay, SessionLineInLocalTime) {
  const char* old = std::getenv("TZ");
  // The text is copied because setenv may invalidate the pointer from getenv; afterwards the
  // pointer only tells whether TZ was set.
  std::string saved = old ? old : "";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // The id is cut to its last five characters, so "abcd9f3a1" shows as "9f3a1".
  SessionEntry s{"abcd9f3a1", "2025-01-02T15:04:05Z", "summary", "refactor", std::nullopt, std::nullopt};
  EXPECT_EQ(model::session_line(s), "refactor - 03:04PM 01-02-2025 (\u20269f3a1)");
  s.title.clear();
  s.adapter = "codex";
  // 17:04:05 at +02:00 is 15:04:05 UTC, hence the same 03:04PM. With the title cleared, the
  // summary takes its place.
  s.started = "2025-01-02T17:04:05+02:00";
  EXPECT_EQ(model::session_line(s), "summary [codex] - 03:04PM 01-02-2025 (\u20269f3a1)");
  // A start time that cannot be parsed is shown as it stands, and an id shorter than five
  // characters is shown whole.
  SessionEntry bare{"x1z", "yesterday", "", "", std::nullopt, std::nullopt};
  EXPECT_EQ(model::session_line(bare), " - yesterday (\u2026x1z)");
  if (old)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
}  // namespace qel::cli::picker
