// The picker's own row routines: which perches it shows, which rows a category keeps,
// and the session rows with their project labels.
#include <gtest/gtest.h>

#include "cli/picker/picker_data.hpp"
#include "cli/picker/picker_model.hpp"
#include "cli/home.hpp"

namespace qel::cli::picker {
namespace {

// A missing cwd stands for a session that recorded no directory. The timestamp is the same for
// every entry, so it cannot decide any order.
store::SessionEntry logged(std::string id, std::optional<std::string> cwd,
                           store::SessionTrigger t = store::SessionTrigger::Boot) {
  store::SessionEntry e;
  e.ts = "2025-01-01T00:00:00Z";
  e.session_id = std::move(id);
  e.cwd = std::move(cwd);
  e.trigger = t;
  return e;
}

std::vector<std::string> session_ids(const std::vector<SessionEntry>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.session_id);
  return out;
}

TEST(PickerRows, SessionsOfTheBaseDirectoryOrBelowAreSkippedWhateverTheSlashStyle) {
  // The base is given with a trailing slash and the entries with and without one, so both sides
  // must be normalised before comparing. "/home/u/.qel-old" begins with the same text but is no
  // directory below the base, so it stays; so does the entry without a directory.
  const std::vector<store::SessionEntry> entries = {
      logged("same", "/home/u/.qel"),         logged("trailing", "/home/u/.qel/"),
      logged("backslash", "\\home\\u\\.qel"), logged("below", "/home/u/.qel/vunery/a"),
      logged("sibling", "/home/u/.qel-old"),  logged("elsewhere", "/src/api"),
      logged("nowhere", std::nullopt),
  };
  LabelCache cache;
  EXPECT_EQ(session_ids(session_rows(entries, "/home/u/.qel/", nullptr, cache)),
            (std::vector<std::string>{"sibling", "elsewhere", "nowhere"}));
  cache.clear();
  // An empty string is a prefix of every path, so a plain prefix test would drop all the entries
  // that have a directory.
  EXPECT_EQ(session_rows(entries, "", nullptr, cache).size(), entries.size());  // an empty base skips nothing
}

TEST(PickerRows, SessionLabelsComeFromTheIndexOrTheLastComponentOnceEach) {
  store::ProjectIndex index;
  index.cwds["/src/api"] = store::CwdProject{"p-api", "API server"};
  const std::vector<store::SessionEntry> entries = {
      logged("a", "/src/api", store::SessionTrigger::Compact), logged("b", "/work/tools/"),
      logged("c", "/src/api", store::SessionTrigger::Clear)};
  LabelCache cache;
  auto rows = session_rows(entries, "/home/u/.qel", &index, cache);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].project_id, "p-api");
  EXPECT_EQ(rows[0].summary, "API server");
  EXPECT_EQ(rows[0].trigger, "compact");
  EXPECT_EQ(rows[1].project_id, "tools");
  EXPECT_EQ(rows[1].summary, "tools");
  EXPECT_EQ(rows[2].trigger, "clear");
  // Three sessions share two directories, so two labels are cached. The key keeps the directory as
  // recorded, trailing slash included, although the label "tools" drops it.
  EXPECT_EQ(cache.size(), 2u);
  // A cached label is not looked up again.
  cache["/work/tools/"] = {"kept", "Kept"};
  EXPECT_EQ(session_rows({entries[1]}, "", &index, cache)[0].summary, "Kept");
  // Without an index every label is the last component.
  LabelCache fresh;
  // This needs a fresh cache: the earlier one already holds "API server" for "/src/api" and would
  // hide the missing index.
  EXPECT_EQ(session_rows({entries[0]}, "", nullptr, fresh)[0].summary, "api");
}

TEST(PickerRows, MachineryPerchesNeverShow) {
  auto perch = [](std::string id, std::string type) {
    PerchRow p;
    p.id = std::move(id);
    p.endpoint_type = std::move(type);
    return p;
  };
  // The type is compared exactly: "psyche" is dropped and "Psyche" kept. A type the filter does
  // not know, such as "corrupt", is shown.
  const std::vector<PerchRow> rows = {perch("a", "live_agent"), perch("w", "worker"), perch("p", "psyche"),
                                      perch("P", "Psyche"), perch("c", "corrupt")};
  std::vector<std::string> ids;
  for (const auto& r : skip_machinery_rows(rows)) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "P", "c"}));

  testing::TempHome home;
  home.perch("a", ",\"adapter\":\"claude\",\"driven_by\":\"" + std::string(64, 'd') + "\"");
  // The unfiltered rows go in, so three results show that this routine skips the machinery itself.
  // The last argument equals the driven_by written for "a", which makes that row controlled
  // locally.
  auto local = picker_local_rows(rows, store::ProjectIndex{}, {}, std::string(64, 'd'));
  ASSERT_EQ(local.size(), 3u);
  EXPECT_EQ(local[0].adapter, "claude");
  EXPECT_TRUE(local[0].controlled_locally);
  EXPECT_TRUE(local[0].local);
  EXPECT_EQ(local[2].adapter, "(unknown adapter)");  // no readable info.json
  EXPECT_FALSE(local[2].controller.has_value());
}

TEST(PickerRows, VisibleRowsFollowTheCategory) {
  auto row = [](bool local, std::vector<std::string> projects) {
    PickerRow r;
    r.local = local;
    r.project_keys = std::move(projects);
    return r;
  };
  const std::vector<PickerRow> rows = {row(true, {"p1"}), row(false, {"p1"}), row(true, {"p2", "p1x"}),
                                       row(true, {}), row(false, {})};
  using Pos = std::vector<std::size_t>;
  // Results are positions in the input. Row 1 has key "p1" but is remote, so Project leaves it
  // out; "p1x" does not count as "p1", nor "p1" as "p", because keys match whole.
  EXPECT_EQ(picker_visible_rows(rows, Category::ThisNode, ""), (Pos{0, 2, 3}));
  EXPECT_EQ(picker_visible_rows(rows, Category::Subnets, ""), (Pos{1, 4}));
  EXPECT_EQ(picker_visible_rows(rows, Category::Project, "p1"), (Pos{0}));
  EXPECT_EQ(picker_visible_rows(rows, Category::Project, "p"), (Pos{}));
}

}  // namespace
}  // namespace qel::cli::picker
