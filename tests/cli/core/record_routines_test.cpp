#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/core/record_routines.hpp"

namespace qel::cli {
namespace {

TEST(RecordRoutines, SpoolAuditRowsNameTheirTakerOrNull) {
  store::spool::AuditRow waiting{7, "alice", false, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  store::spool::AuditRow taken{8, "bob", true, "hook-poll", "s-1", 4242, 1700000000123};
  EXPECT_EQ(spool_audit_document({waiting, taken}),
            "[\n"
            "  {\n"
            "    \"id\": 7,\n"
            "    \"from\": \"alice\",\n"
            "    \"delivered\": false,\n"
            "    \"taken_leg\": null,\n"
            "    \"taken_sid\": null,\n"
            "    \"taken_pid\": null,\n"
            "    \"taken_at_ms\": null\n"
            "  },\n"
            "  {\n"
            "    \"id\": 8,\n"
            "    \"from\": \"bob\",\n"
            "    \"delivered\": true,\n"
            "    \"taken_leg\": \"hook-poll\",\n"
            "    \"taken_sid\": \"s-1\",\n"
            "    \"taken_pid\": 4242,\n"
            "    \"taken_at_ms\": 1700000000123\n"
            "  }\n"
            "]");
  EXPECT_EQ(spool_audit_document({}), "[]");
}

runtime::registry::LoadedAdapter loaded(std::string name, std::string dir, runtime::manifest::AdapterKind kind) {
  runtime::registry::LoadedAdapter a;
  a.record.name = std::move(name);
  a.record.source_dir = std::move(dir);
  a.manifest.adapter.kind = kind;
  return a;
}

TEST(RecordRoutines, AdaptersByKindAndByDirectory) {
  using K = runtime::manifest::AdapterKind;
  const std::vector<runtime::registry::LoadedAdapter> all = {
      loaded("bash", "/src/shells/bash", K::Shell), loaded("claude", "/src/claude", K::Harness),
      loaded("claude-b", "/src/claude", K::Harness), loaded("codex", "/src/codex/", K::Harness)};
  std::vector<std::string> names;
  for (const auto& a : harness_adapters_only(all)) names.push_back(a.record.name);
  EXPECT_EQ(names, (std::vector<std::string>{"claude", "claude-b", "codex"}));

  auto found = [&](const char* dir) {
    const auto* a = adapter::find_by_dir(all, dir);
    return a ? a->record.name : std::string("(none)");
  };
  // Two adapters from one directory: the first in registry order.
  EXPECT_EQ(found("/src/claude"), "claude");
  // Compared by components, not as raw text.
  EXPECT_EQ(found("/src/./claude/"), "claude");
  EXPECT_EQ(found("/src//claude"), "claude");
  EXPECT_EQ(found("/src/codex"), "codex");
  EXPECT_EQ(found("/src/shells/../shells/bash"), "bash");
  EXPECT_EQ(found("/src/clau"), "(none)");
  EXPECT_EQ(found("/src"), "(none)");
  EXPECT_EQ(found("/"), "(none)");
}

TEST(RecordRoutines, OwnRuleTargetsCarryTheFixedReason) {
  auto got = own_rule_targets({"bob", "eve"});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (KnownEndpoint{"bob", "this node's own rules name them", std::nullopt, KnownSource::RuleSubject}));
  EXPECT_EQ(got[1].name, "eve");
  EXPECT_EQ(got[0].hint.size(), 31u);
}

struct TriRow {
  std::string name;
  int state = 0;
  bool operator==(const TriRow&) const = default;
};

TEST(RecordRoutines, TriStateFieldsResolveToFlags) {
  const auto state = [](const TriRow& r) { return r.state; };
  struct Case {
    const char* what;
    std::vector<int> states;
    std::vector<bool> flags;
    std::vector<bool> want;
  };
  const Case cases[] = {
      {"settled values use no flag", {0, 1, 0}, {false, true}, {true, false, true}},
      {"undecided rows take the flags in row order", {2, 0, 2, 1, 2}, {true, false, true}, {true, true, false, false, true}},
      {"a settled row between them does not shift the list", {2, 1, 2}, {false, true}, {false, false, true}},
      {"flags run out: false", {2, 2, 2}, {true}, {true, false, false}},
      {"no flags at all", {2, -1, 7}, {}, {false, false, false}},
      {"spare flags are ignored", {0}, {false, false}, {true}},
      {"no rows", {}, {true}, {}},
  };
  for (const auto& c : cases) {
    std::vector<TriRow> rows;
    for (std::size_t i = 0; i < c.states.size(); ++i) rows.push_back({"r" + std::to_string(i), c.states[i]});
    const auto got = resolve_tri_flags(rows, state, c.flags);
    ASSERT_EQ(got.size(), rows.size()) << c.what;
    std::vector<bool> flags;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].row, rows[i]) << c.what;  // the row itself comes through untouched
      flags.push_back(got[i].flag);
    }
    EXPECT_EQ(flags, c.want) << c.what;
  }
}

struct NarrowStatus {
  std::string name;
  std::optional<std::string> captured;
  std::uint64_t node_count = 1;
  std::uint64_t endpoint_count = 0;
};
struct WideStatus : NarrowStatus {
  std::optional<std::string> a, b, c, d;
};

TEST(RecordRoutines, WidenedStatusRowsCopyEveryFieldAndLeaveTheAddedTextsEmpty) {
  const std::vector<NarrowStatus> rows = {{"home", "open", 3, 9}, {"lab", std::nullopt, 1, 0}};
  const auto wide = widen_status_rows<WideStatus>(rows);
  ASSERT_EQ(wide.size(), 2u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const NarrowStatus& copied = wide[i];
    EXPECT_EQ(copied.name, rows[i].name);
    EXPECT_EQ(copied.captured, rows[i].captured);
    EXPECT_EQ(copied.node_count, rows[i].node_count);
    EXPECT_EQ(copied.endpoint_count, rows[i].endpoint_count);
    EXPECT_FALSE(wide[i].a || wide[i].b || wide[i].c || wide[i].d) << rows[i].name;
  }
  EXPECT_TRUE(widen_status_rows<WideStatus>(std::vector<NarrowStatus>{}).empty());
}

struct TextRow {
  std::string id;
  std::optional<std::string> node;
  bool operator==(const TextRow&) const = default;
};

TEST(RecordRoutines, RowCodesGiveFourWithoutTheTextAndTheListOtherwise) {
  const auto node = [](const TextRow& r) -> const std::optional<std::string>& { return r.node; };
  struct Case {
    const char* what;
    std::vector<std::optional<std::string>> nodes;
    std::vector<int> codes;
    std::vector<int> want;
  };
  const Case cases[] = {
      {"rows with the text take the codes in order", {"n1", "n2", "n3"}, {0, 1, 2}, {0, 1, 2}},
      {"a row without the text is 4 and uses up no code", {"n1", std::nullopt, "n2"}, {2, 0}, {2, 4, 0}},
      {"an empty text is still a text", {std::string(), std::nullopt}, {1}, {1, 4}},
      {"codes run out: 3", {"n1", "n2", std::nullopt, "n3"}, {0}, {0, 3, 4, 3}},
      {"no codes at all", {"n1", std::nullopt}, {}, {3, 4}},
      {"only rows without the text", {std::nullopt, std::nullopt}, {0, 1}, {4, 4}},
      {"no rows", {}, {0}, {}},
  };
  for (const auto& c : cases) {
    std::vector<TextRow> rows;
    for (std::size_t i = 0; i < c.nodes.size(); ++i) rows.push_back({"e" + std::to_string(i), c.nodes[i]});
    const auto got = row_codes(rows, node, c.codes);
    ASSERT_EQ(got.size(), rows.size()) << c.what;
    std::vector<int> codes;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].row, rows[i]) << c.what;
      codes.push_back(got[i].code);
    }
    EXPECT_EQ(codes, c.want) << c.what;
  }
}

}  // namespace
}  // namespace qel::cli
