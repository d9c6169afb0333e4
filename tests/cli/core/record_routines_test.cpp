#include <gtest/gtest.h>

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

}  // namespace
}  // namespace qel::cli
