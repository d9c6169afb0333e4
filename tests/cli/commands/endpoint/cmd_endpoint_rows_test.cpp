#include <gtest/gtest.h>

#include "cli/commands/endpoint/cmd_endpoint_rows.hpp"

namespace qel::cli {
namespace {

store::InfoJson record() { return store::InfoJson::make("a", "0", 0, "", "live_agent"); }

TEST(EndpointListRows, LocalStatusFollowsPerchAndRecord) {
  struct Case {
    const char* name;
    PerchRow perch;
    std::optional<store::InfoJson> rec;
    ListStatus want;
  };
  auto controllable = record();
  controllable.controllable = true;
  auto driven = record();
  driven.driven_by = "node-b";
  std::vector<Case> cases = {
      {"unbound wins over alive", {"a", "live_agent", {}, false, true, true}, record(), ListStatus::Unbound},
      {"not alive", {"a", "live_agent", {}, false, false, false}, record(), ListStatus::Offline},
      {"driven", {"a", "live_agent", {}, false, true, false}, driven, ListStatus::OnlineControlled},
      {"controllable live agent", {"a", "live_agent", {}, false, true, false}, controllable, ListStatus::Online},
      {"live agent without record", {"a", "live_agent", {}, false, true, false}, std::nullopt,
       ListStatus::OnlineHarnessOnly},
      {"other type", {"a", "worker", {}, false, true, false}, record(), ListStatus::Online},
  };
  for (const auto& c : cases) EXPECT_EQ(local_list_row(c.perch, c.rec, std::nullopt).status, c.want) << c.name;

  auto row = local_list_row({"a", "", {}, false, false, false}, std::nullopt, std::nullopt);
  EXPECT_EQ(row.type_text, "-");
  EXPECT_EQ(row.description, "-");
  EXPECT_TRUE(local_list_row({"a", "corrupt", {}, false, false, false}, std::nullopt, std::nullopt).corrupt);
}

ListRow row(std::string id, ListStatus s, bool corrupt = false) {
  ListRow r;
  r.id = std::move(id);
  r.type_text = "live_agent";
  r.description = "-";
  r.status = s;
  r.corrupt = corrupt;
  return r;
}

TEST(EndpointListRows, SuspendedHiddenUnlessShowAllAndCorruptLast) {
  std::vector<ListRow> rows = {row("z", ListStatus::Offline), row("c", ListStatus::Online, true),
                               row("s", ListStatus::Suspended), row("b", ListStatus::Unbound),
                               row("a", ListStatus::Unbound), row("o", ListStatus::Online)};
  auto hidden = order_list_rows(rows, false);
  std::vector<std::string> ids;
  for (const auto& r : hidden.shown) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"o", "a", "b", "z", "c"}));
  EXPECT_EQ(hidden.hidden, 1u);
  auto all = order_list_rows(rows, true);
  EXPECT_EQ(all.shown.size(), 6u);
  EXPECT_EQ(all.hidden, 0u);
}

TEST(EndpointListRows, RenderAlignsColumnsByCharacters) {
  auto a = row("alpha", ListStatus::Unbound);
  auto b = row("\u3042", ListStatus::Online);  // one character, three bytes
  b.description = "desc";
  b.project = ProjectEntry{"srv-proj", "proj", "cwd"};
  EXPECT_EQ(render_list_rows({a, b}, false, false),
            "  \u25a0 alpha  -      live_agent  UNBOUND\n"
            "  \u25a0 \u3042      proj/  live_agent  ONLINE\n");
  EXPECT_EQ(render_list_rows({a, b}, true, false),
            "  \u25a0 alpha  -      live_agent  UNBOUND  -\n"
            "  \u25a0 \u3042      proj/  live_agent  ONLINE   desc\n");
  EXPECT_EQ(render_list_rows({}, true, false), "");
  EXPECT_EQ(render_list_rows({row("x", ListStatus::Online)}, false, true),
            "  \x1b[32m\u25a0\x1b[0m x  -  live_agent  \x1b[32mONLINE\x1b[0m\n");
  EXPECT_EQ(render_list_rows({row("x", ListStatus::Online, true)}, false, false), "  \u25a0 x  -  live_agent  CORRUPT\n");
}

// What another node says of its endpoints is shown, never obeyed, and the columns are
// aligned by what is shown.
TEST(EndpointListRows, OutsideCellsAreShownAndAlignedByTheirShownForm) {
  auto a = row("a", ListStatus::Online);
  a.type_text = "t\x1b[2J";
  a.description = "dsc\x1b]0;PWN\a z";
  a.project = ProjectEntry{"p", "pr\u202ej", ""};
  auto b = row("beta", ListStatus::Offline);
  EXPECT_EQ(render_list_rows({a, b}, true, false),
            "  \u25a0 a     pr\\u{202e}j/  t\\u{1b}[2J  ONLINE   dsc\\u{1b}]0;PWN\\u{7} z\n"
            "  \u25a2 beta  -             live_agent  OFFLINE  -\n");
  EXPECT_EQ(node_display("0123456789abcdef", std::string("nodeb\u202eX\u202c\x1b]0;PWN\az")),
            "nodeb\\u{202e}X\\u{202c}\\u{1b}]0;PWN\\u{7}z (01234567\u2026)");
  HostStatus s;
  s.id = "a";
  s.state = "live_agent";
  s.description = "x\ny\x1b[2J";
  EXPECT_EQ(print_endpoint_host_status(s), "SELF: a  live_agent  — x\\ny\\u{1b}[2J");
}

TEST(EndpointListRows, ProjectLabelsTellSharedNamesApart) {
  auto a = row("a", ListStatus::Online);
  a.project = ProjectEntry{"srv-x-api", "api", ""};
  auto b = row("b", ListStatus::Online);
  b.project = ProjectEntry{"srv-y-api", "api", ""};
  auto c = row("c", ListStatus::Online);
  c.project = ProjectEntry{"srv-x-api", "api", ""};
  auto d = row("d", ListStatus::Online);
  d.project = ProjectEntry{"srv-docs", "docs", ""};
  auto none = row("e", ListStatus::Online);
  auto labels = project_labels({a, b, c, d, none});
  ASSERT_EQ(labels.size(), 5u);
  EXPECT_EQ(labels[0], "api (srv-x-api)");
  EXPECT_EQ(labels[1], "api (srv-y-api)");
  EXPECT_EQ(labels[2], "api (srv-x-api)");
  EXPECT_EQ(labels[3], "docs");
  EXPECT_FALSE(labels[4]);
  // One project under one name keeps the bare name, however many rows carry it.
  EXPECT_EQ(project_labels({a, c}), (std::vector<std::optional<std::string>>{"api", "api"}));
}

TEST(EndpointListRows, Totals) {
  EXPECT_EQ(print_list_totals(3, 0, false), "  Total: 3\n");
  EXPECT_EQ(print_list_totals(0, 2, false), "  Total: 0 (+2 suspended hidden)\n");
  EXPECT_EQ(print_list_totals(1, 0, true), "\x1b[90m  Total: 1\x1b[0m\n");
}

TEST(EndpointListRows, SelfBlock) {
  HostStatus s;
  s.id = "a";
  s.state = "live_agent  ready=false alive=true  UNBOUND";
  s.description = "  ";
  s.self_node = "vm (01234567\u2026)";
  EXPECT_EQ(print_endpoint_host_status(s), "SELF: a  live_agent  ready=false alive=true  UNBOUND  (self @ vm (01234567\u2026))");

  s.description = "writes docs";
  s.self_node.reset();
  s.psyche_host_error = store::PsycheHostError{"no role", "2026-01-01T00:00:00Z", 1, {}};
  s.drop_dir = "/w/drop";
  s.translation_fault = "gone";
  s.host_error = "boom";
  EXPECT_EQ(print_endpoint_host_status(s),
            "SELF: a  live_agent  ready=false alive=true  UNBOUND  — writes docs\n"
            "  psyche-host: FAILED (no role; 1 attempt; 2026-01-01T00:00:00Z)\n"
            "  commune drop dir: /w/drop\n"
            "  input-translation: FAILED (gone) — typed input may not reach this session; start a fresh one with "
            "`qel endpoint start <id>`\n"
            "  host: FAILED — the daemon could not host or resume this endpoint (boom)");
  s.psyche_host_error->attempts = 2;
  EXPECT_NE(print_endpoint_host_status(s).find("2 attempts;"), std::string::npos);
}

}  // namespace
}  // namespace qel::cli
