// Picker frames painted into a canvas and read back: the endpoint list with its
// headings and hint, the detail pane, flash handling, scrolling, the wizards.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/picker/picker_view.hpp"

namespace qel::cli::picker {
namespace {

using canvas::Canvas;
using canvas::Colour;

PickerRow row(std::string id, std::string group, bool local, Liveness l) {
  PickerRow r;
  r.id = std::move(id);
  r.group = std::move(group);
  r.local = local;
  r.liveness = l;
  r.adapter = "claude";
  r.project_keys = {"proj"};
  return r;
}

// make() opens an empty list on the adapter choice, so Browse is set by hand to let the empty case
// be painted too. No adapters are passed; tests that need one fill in adapter_choices.
PickerModel model_of(std::vector<PickerRow> rows) {
  auto m = PickerModel::make("proj", {}, std::move(rows), std::nullopt, std::nullopt, {});
  m.project_name = "qel";
  m.node_label = "box";
  m.mode = PickerMode::Browse;
  return m;
}

// Only text comes back from here. Tests that check colours paint a Canvas of their own and look at
// its cells.
std::string frame(const PickerModel& m, int w = 80, int h = 12) {
  Canvas c(w, h);
  render_picker(m, c);
  return c.text();
}

bool has(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

// The first cell of `needle` on the frame, for style checks.
const canvas::Cell* cell_of(const Canvas& c, const std::string& needle) {
  for (int y = 0; y < c.height(); ++y) {
    auto line = c.row_text(y);
    auto at = line.find(needle);
    if (at == std::string::npos) continue;
    // find() gives a byte offset, but cells are addressed by column. A box-drawing character takes
    // three bytes and one column, so the width of the text before the match gives x. The returned
    // pointer refers into the canvas, which must outlive it.
    int x = canvas::text_width(line.substr(0, at));
    return &c.at(x, y);
  }
  return nullptr;
}

TEST(PickerView, BrowseShowsTabsHeadingsRowsDetailAndTheRightHint) {
  auto a = row("alpha", "local", true, Liveness::Offline);
  a.description = "does things";
  auto m = model_of({a, row("beta", "local", true, Liveness::Online)});
  m.category = Category::ThisNode;
  auto t = frame(m, 100);
  EXPECT_TRUE(has(t, "[ qel/ | box (here) | Subnets ]"));
  EXPECT_TRUE(has(t, "\u250cAvailable endpoints:"));
  EXPECT_TRUE(has(t, "\u2502local"));
  EXPECT_TRUE(has(t, "\u276f \u25a2 alpha"));
  EXPECT_TRUE(has(t, "  \u25a0 beta"));
  EXPECT_TRUE(has(t, "status: OFFLINE"));
  EXPECT_TRUE(has(t, "harness: claude"));
  EXPECT_TRUE(has(t, "project history: proj"));
  EXPECT_TRUE(has(t, "does things"));
  EXPECT_TRUE(has(t, "n new \u00b7 x purge"));  // local and not online
  // The cursor moves to "beta", which is online and has no description: the purge hint goes,
  // matching what request_purge() would refuse, and the detail pane follows the cursor.
  m.list_cursor = 1;
  t = frame(m, 100);
  EXPECT_FALSE(has(t, "x purge"));
  EXPECT_TRUE(has(t, "(no description)"));
}

TEST(PickerView, EmptyListAndFlashAndFilterFooters) {
  auto m = model_of({});
  m.mode = PickerMode::Browse;
  auto t = frame(m);
  EXPECT_TRUE(has(t, "no endpoints \u2014 press n to create"));
  EXPECT_FALSE(has(t, "x purge"));
  m.flash = "! something";
  Canvas c(80, 12);
  render_picker(m, c);
  ASSERT_NE(cell_of(c, "! something"), nullptr);
  EXPECT_EQ(cell_of(c, "! something")->style.fg, Colour::Yellow);
  // The flash is still set at this point, so its absence from the frame comes from the filter line
  // taking the footer.
  m.filter = "ab";
  t = frame(m);
  EXPECT_TRUE(has(t, "/ab_"));  // the filter line wins over the flash
  EXPECT_FALSE(has(t, "! something"));
  // The adapter chooser keeps its grey hint under a flash.
  m.mode = PickerMode::ChooseAdapter;
  t = frame(m);
  EXPECT_TRUE(has(t, "(no harness adapters registered \u2014 `qel adapter list`)"));
  EXPECT_TRUE(has(t, "\u2191\u2193 item \u00b7 enter confirm \u00b7 esc back"));
}

TEST(PickerView, RemoteGroupsHeadingsAndStatusColours) {
  auto a = row("a1", "node-a (abcd\u2026)", false, Liveness::Online);
  a.via_subnets = {"home", "work"};
  a.kind = "live_agent";
  auto b = row("a2", "node-a (abcd\u2026)", false, Liveness::Online);
  b.controller = "x";
  auto c = row("b1", "node-b", false, Liveness::Online);
  auto m = model_of({a, b, c});
  m.category = Category::Subnets;
  Canvas f(100, 14);
  render_picker(m, f);
  auto t = f.text();
  // Equal first and last positions mean the heading is painted once, although two rows belong to
  // the group.
  EXPECT_EQ(t.find("node-a (abcd\u2026)"), t.rfind("node-a (abcd\u2026)"));  // one heading for the group
  EXPECT_TRUE(has(t, "  \u2514\u2500 home, work"));
  EXPECT_TRUE(has(t, "node-b"));
  // "a1" is online yet has the hollow mark that offline rows also use, so the amber colour and the
  // status text are what tell them apart.
  const auto* amber = cell_of(f, "\u25a2 a1");
  ASSERT_NE(amber, nullptr);
  EXPECT_EQ(amber->style.fg, Colour::Amber);
  EXPECT_TRUE(has(t, "ONLINE - HARNESS ONLY"));
  m.list_cursor = 1;
  // A second canvas keeps the first frame intact, since amber still points into it. The cursor is
  // now on "a2", whose controller gives it the filled mark in blue.
  Canvas g(100, 14);
  render_picker(m, g);
  EXPECT_EQ(cell_of(g, "\u25a0 a2")->style.fg, Colour::Blue);
  EXPECT_TRUE(has(g.text(), "ONLINE + CONTROLLED"));
}

TEST(PickerView, ListScrollsSoTheCursorRowIsTheLastVisible) {
  std::vector<PickerRow> rows;
  // Ids run from ep10 to ep29. Starting at 10 keeps them all at two digits, so sorting as text
  // matches the numeric order and cursor 19 is ep29.
  for (int i = 0; i < 20; ++i) rows.push_back(row("ep" + std::to_string(10 + i), "local", true, Liveness::Offline));
  auto m = model_of(rows);
  m.list_cursor = 19;
  Canvas c(60, 10);  // 8 list rows inside the block, less header and footer: 6
  render_picker(m, c);
  // The last inner row of the list block holds the cursor row.
  EXPECT_TRUE(has(c.row_text(7), "\u276f \u25a2 ep29"));
  EXPECT_FALSE(has(c.text(), "ep10"));
}

TEST(PickerView, ConfirmHeaderAndOptions) {
  auto r = row("web", "local", true, Liveness::Online);
  // Both control fields are set, and the local one wins: the header says "controlled locally" and
  // does not name "other". The viewers are counted separately.
  r.controlled_locally = true;
  r.controller = "other";
  r.viewers = 2;
  auto m = model_of({r});
  m.mode = PickerMode::Options;
  m.cwd = "/w";
  auto t = frame(m, 100, 16);
  EXPECT_TRUE(has(t, "\u250cConfirm selection"));
  EXPECT_TRUE(has(t, "\u25a0 online \u2022 LOCAL"));
  EXPECT_TRUE(has(t, "controlled locally (+2 viewing)"));
  EXPECT_TRUE(has(t, "Project history: proj"));
  // A controlled row offers no attach, so viewing is the first option and carries the cursor mark.
  EXPECT_TRUE(has(t, "\u276f View now (read-only)"));
  EXPECT_TRUE(has(t, "Kick controller and take control"));
  EXPECT_TRUE(has(t, "Fork endpoint here --> /w"));
  // The script path is built from the directory and the id: "/w" and "web" give "/w/qel-web.sh".
  EXPECT_TRUE(has(t, "Set shortcut here --> /w/qel-web.sh"));
  // Offline: no control line even with a controller.
  m.rows[0].liveness = Liveness::Offline;
  t = frame(m, 100, 16);
  EXPECT_TRUE(has(t, "offline \u2022 LOCAL"));
  EXPECT_FALSE(has(t, "controlled"));
  EXPECT_TRUE(has(t, "h headless \u00b7 s shortcut"));  // start needs no project choice
}

TEST(PickerView, IdEntryAndPurgeScreens) {
  auto m = model_of({row("old", "local", true, Liveness::Offline)});
  m.adapter_choices = {{"claude", "fast", 1}};
  m.mode = PickerMode::EnterId;
  m.id_input = "a:";
  // The id was written directly, without id_push(), so the check has to be run by hand for the
  // error to appear. The underscore after "a:" is the text cursor.
  m.validate_id();
  auto t = frame(m, 120);
  EXPECT_TRUE(has(t, "\u250cNew claude:fast endpoint"));
  EXPECT_TRUE(has(t, "id: a:_"));
  EXPECT_TRUE(has(t, "invalid: endpoint id has a disallowed character"));
  // Position 5 lies beyond the single adapter choice. The label becomes empty instead of being
  // read out of range, which leaves two spaces in the title.
  m.adapter_cursor = 5;
  EXPECT_TRUE(has(frame(m, 120), "New  endpoint"));
  m.mode = PickerMode::ConfirmPurge;
  // Forty columns are too few for the warning on one line, so this width forces the wrapping; the
  // phrase checked below must still be unbroken on a single line.
  t = frame(m, 40, 12);
  EXPECT_TRUE(has(t, "Purge old?"));
  EXPECT_TRUE(has(t, "This removes EVERY"));  // wrapped at word boundaries
  EXPECT_TRUE(has(t, "Irreversible."));
}

}  // namespace
}  // namespace qel::cli::picker
