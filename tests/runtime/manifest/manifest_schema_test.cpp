// The manifest's JSON schema and the unknown-key check that walks a manifest against it.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/manifest/manifest_schema.hpp"
#include "support/files.hpp"

namespace {

using namespace qel::runtime::manifest;
using J = nlohmann::ordered_json;

// The comparison is byte for byte, so key order and indentation count as well as content. The line
// feed is added because the printout is compared with a whole file that ends in one.
TEST(ManifestSchema, MatchesTheGoldenPrintout) {
  const std::string golden_path = std::string(QEL_TEST_FIXTURES) + "/manifest-schema.json";
  std::string printed = qel::proto::json::to_pretty(manifest_schema()) + "\n";
  std::string golden = qel::test::slurp(golden_path);
  if (printed != golden) {
    // The printout is written only on a mismatch, so that it can be compared with the golden file
    // or replace it after an intended schema change.
    std::ofstream(::testing::TempDir() + "manifest-schema.actual.json") << printed;
  }
  EXPECT_EQ(printed, golden) << "actual printout written to " << ::testing::TempDir() << "manifest-schema.actual.json";
}

TEST(ManifestSchema, ShapeOfTheDocument) {
  const auto schema = manifest_schema();
  const J& s = schema.get();
  EXPECT_EQ(s["$schema"], "https://json-schema.org/draft/2020-12/schema");
  EXPECT_EQ(s["title"], "Manifest");
  EXPECT_EQ(s["required"], J::array({"adapter"}));
  // The same count appears in the reader's refusal of a short root array, "expected struct
  // Manifest with 16 elements", so a new top-level field changes both.
  EXPECT_EQ(s["properties"].size(), 16u);
  // Sets are compared, so the order of the definitions does not matter here, but a type added to
  // or removed from the schema must be changed in this list too.
  const std::set<std::string> names = {
      "Adapter", "AdapterKind", "Session", "SessionRole", "EnvVar", "EnvDirection", "Hook", "Hint", "Identity",
      "SessionIdSource", "Io", "NowSignalSpec", "History", "HistoryStrategy", "Digest", "DigestStrategy", "Inject",
      "InjectMethod", "Service", "ServiceStart", "Update", "UpdateAvenue", "UpdatePost", "Transport",
      "IdleTranslationBinary", "Shell", "ShellCapability", "ShellApproval", "OverCap", "Sensory", "Drive", "Tunnel",
      "Broadcast", "CommandReceipt"};
  std::set<std::string> defs;
  for (auto it = s["$defs"].begin(); it != s["$defs"].end(); ++it) defs.insert(it.key());
  EXPECT_EQ(defs, names);

  // Exactly the stated keys carry a default.
  std::set<std::string> with_default;
  // Definitions without properties, such as the enums, are skipped. The default is dumped as JSON,
  // so a string keeps its quotes: the adapter's kind is recorded as Adapter.kind="harness".
  auto scan = [&](const std::string& type, const J& def) {
    if (!def.contains("properties")) return;
    for (auto it = def["properties"].begin(); it != def["properties"].end(); ++it) {
      if (it.value().contains("default")) with_default.insert(type + "." + it.key() + "=" + it.value()["default"].dump());
    }
  };
  for (auto it = s["$defs"].begin(); it != s["$defs"].end(); ++it) scan(it.key(), it.value());
  // The root is not among the definitions and needs its own pass. No expected entry starts with
  // "Manifest.", so a default on a top-level key would fail the comparison.
  scan("Manifest", s);
  EXPECT_EQ(with_default, (std::set<std::string>{
                              "Adapter.kind=\"harness\"", "SessionRole.detach=false", "Hook.can_inject=false",
                              "Hint.regex=false", "Io.compliance=false", "Digest.strategy=\"locate_normalize\"",
                              "Service.stop_grace_ms=30000", "Update.self_verifies=false",
                              "UpdatePost.self_verifies=false", "Shell.ephemeral=false", "Shell.persistent=false",
                              "Shell.can_shutdown=false", "Tunnel.enable=false"}));

  EXPECT_EQ(s["$defs"]["Shell"]["required"], J::array({"spawn"}));
  EXPECT_EQ(s["$defs"]["Service"]["required"], J::array({"command", "start"}));
  // When no field is required the list is left out altogether; it is not present as an empty
  // array.
  EXPECT_FALSE(s["$defs"]["Session"].contains("required"));
  EXPECT_EQ(s["$defs"]["Broadcast"]["enum"], J::array({"subnet", "same-node", "none"}));
  // The position matters: approve must stay the second alternative.
  EXPECT_EQ(s["$defs"]["OverCap"]["oneOf"][1]["const"], "approve");
  EXPECT_EQ(s["properties"]["digest"]["anyOf"][0]["$ref"], "#/$defs/Digest");
}

TEST(SchemaAlternatives, ReferencesAndCombinators) {
  J root = {{"$defs", {{"A", {{"$ref", "#/$defs/B"}}}, {"B", {{"type", "object"}}}}}};
  // A points to B, and B is an object, so following both steps leaves B alone. The empty anyOf
  // beside the reference adds nothing.
  EXPECT_EQ(schema_alternatives(J{{"$ref", "#/$defs/A"}, {"anyOf", J::array()}}, root), std::vector<J>{root["$defs"]["B"]});
  EXPECT_TRUE(schema_alternatives(J{{"$ref", "#/$defs/Missing"}}, root).empty());
  EXPECT_TRUE(schema_alternatives(J{{"$ref", "elsewhere"}}, root).empty());
  EXPECT_TRUE(schema_alternatives(J{{"anyOf", J::array()}}, root).empty());
  J mixed = {{"oneOf", J::array({J{{"$ref", "#/$defs/B"}}, J{{"type", "null"}}})}, {"anyOf", J::array({true})}};
  // The anyOf entries come before the oneOf entries although oneOf is written first, and the
  // reference is replaced by its target in place.
  EXPECT_EQ(schema_alternatives(mixed, root), (std::vector<J>{J(true), root["$defs"]["B"], J{{"type", "null"}}}));
  EXPECT_EQ(schema_alternatives(J(true), root), std::vector<J>{J(true)});
  // A cycle of references checks nothing instead of looping.
  J cyclic = {{"$defs", {{"A", {{"$ref", "#/$defs/A"}}}}}};
  EXPECT_TRUE(schema_alternatives(J{{"$ref", "#/$defs/A"}}, cyclic).empty());
}

constexpr const char* kSchemaHeader = "[adapter]\nname = 'demo'\nversion = '1'\nmin_qel_core_version = '0'\n";

// A finding shows where the key stands. An unknown table is its whole path in brackets, as
// [shell.extra]; an unknown key is its table and name, as [adapter].nmae; at the top level the
// name stands bare. An array of tables counts as a key, so [[extra]] gives extra.
TEST(UnknownKeys, FindingsAndTheirForms) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> findings;
  };
  // The header ends inside [adapter], so keys appended without a table line of their own belong to
  // that table. Top-level keys therefore have to go in front of it.
  const std::string h = kSchemaHeader;
  const Case cases[] = {
      {"only known keys", h + "[shell]\nspawn = 's'\n[session.self]\ncommand = 'c'\n", {}},
      {"top-level key", "extra = 1\n" + h, {"extra"}},
      {"top-level table", h + "[extra]\nx = 1\n", {"[extra]"}},
      {"top-level array of tables", h + "[[extra]]\nx = 1\n", {"extra"}},
      {"key inside adapter", h + "nmae = 'x'\n", {"[adapter].nmae"}},
      {"table inside shell", h + "[shell]\nspawn = 's'\n[shell.extra]\nx = 1\n", {"[shell.extra]"}},
      {"key inside a role", h + "[session.self]\ncommand = 'c'\ncmd = 'x'\n", {"[session.self].cmd"}},
      {"key inside an env entry", h + "[env.PATH]\ndirection = 'read'\ndir = 'x'\n", {"[env.PATH].dir"}},
      {"same key in two hints", h + "[[hints]]\ntext = 'a'\nword = 1\n[[hints]]\ntext = 'b'\nword = 2\n",
       {"[hints].word", "[hints].word"}},
      {"profiles and strings are open", h + "[profiles.p.x.y]\nz = 1\n[strings]\nanything = { deep = 1 }\n", {}},
      {"byte order of findings", h + "alpha = 1\nZeta = 2\nbeta = 3\n",
       {"[adapter].Zeta", "[adapter].alpha", "[adapter].beta"}},
      {"inside optional tables", h + "[update]\navenue = 'delegated'\n[update.post]\ncommand = 'c'\nx = 1\n"
                                     "[io.now_signal]\ny = 2\n",
       {"[io.now_signal].y", "[update.post].x"}},
      {"a table where a scalar is described", h + "[shell]\nspawn = 's'\n[shell.require_approval]\nalways = {}\nx = 1\n", {}},
      {"quoted key with a dot", h + "\"a.b\" = 'x'\n", {"[adapter].a.b"}},
      {"dotted key makes a table", h + "a.b = 1\n", {"[adapter.a]"}},
      {"depth first", "zzz = 1\n" + h + "yyy = 2\n[hooks.Stop]\nfires = 'f'\nbad = 1\n",
       {"[adapter].yyy", "[hooks.Stop].bad", "zzz"}},
      {"capability entry", h + "[shell]\nspawn = 's'\n[shell.capabilities.op]\npath = 1\n", {"[shell.capabilities.op].path"}},
      {"does not parse", h + "[[[", {}},
  };
  for (const auto& c : cases) {
    // Lists are compared with their order and repeats. Two hints with the same unknown key give
    // two equal findings, because the path carries no index, and Zeta comes before alpha because
    // capitals sort first. A text that does not parse gives no findings.
    EXPECT_EQ(unknown_keys(c.text), c.findings) << c.what;
  }
}

}  // namespace
