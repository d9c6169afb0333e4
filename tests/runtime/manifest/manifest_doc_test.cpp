// The manifest on the document path: the case files under fixtures/manifest-doc
// (refusal, key path, where it is shown, the shown text), and the values that the
// forms of each table read into.
// Records are built with designated initializers that leave members at their
// defaults; GCC 12 also reports those members, and moved items, as maybe-uninitialized.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/doc_cases.hpp"
#include "runtime/manifest/manifest_doc.hpp"
#include "runtime/manifest/manifest_toml.hpp"
#include "runtime/manifest/manifest_validate.hpp"

namespace {

using namespace qel::runtime;
using namespace qel::runtime::manifest;
using qel::runtime::toml_doc::ReadError;

struct Outcome {
  std::string message;  // "ok", a refusal's message, or a validation display
  std::optional<ReadError> error;
};

// Loading over the document path: parse, read, validate.
Outcome load(const std::string& text) {
  auto doc = toml_doc::parse(text);
  if (!doc) return {doc.error().message, doc.error()};
  auto m = manifest_doc::read_manifest_document(std::move(*doc));
  if (!m) return {m.error().message, m.error()};
  if (auto v = validate_manifest(*m); !v) return {v.error().display(), std::nullopt};
  return {"ok", std::nullopt};
}

std::string joined(const std::vector<std::string>& path) {
  std::string out;
  for (const auto& k : path) out += (out.empty() ? "" : ".") + k;
  return out;
}

// "L:C N" of a shown error: its line, column and number of carets.
std::string where(const std::string& shown) {
  std::string head = "TOML parse error at line ";
  if (shown.rfind(head, 0) != 0) return "<not positioned>";
  std::size_t comma = shown.find(", column ");
  std::size_t eol = shown.find('\n');
  std::string line = shown.substr(head.size(), comma - head.size());
  std::string col = shown.substr(comma + 9, eol - comma - 9);
  std::size_t l4 = eol;
  for (int i = 0; i < 3; ++i) l4 = shown.find('\n', l4 + 1);
  std::size_t start = shown.rfind('\n', l4 - 1) + 1;
  std::string carets = shown.substr(start, l4 - start);
  return line + ":" + col + " " + std::to_string(std::count(carets.begin(), carets.end(), '^'));
}

TEST(ManifestDoc, EveryCaseGivesItsRefusalWhereTheCaseSays) {
  auto cases = qel::test::read_doc_case_dir(std::string(QEL_TEST_FIXTURES) + "/manifest-doc");
  ASSERT_GT(cases.size(), 50u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + ": " + c.title);
    Outcome o = load(c.body);
    EXPECT_EQ(o.message, c.expect) << c.body;
    if (!o.error) continue;
    EXPECT_EQ(joined(o.error->path), c.path);
    // Every refusal of a file is positioned and carries the file's text.
    ASSERT_TRUE(o.error->span);
    ASSERT_TRUE(o.error->source);
    EXPECT_EQ(*o.error->source, c.body);
    std::string shown = o.error->text();
    if (!c.at.empty()) {
      EXPECT_EQ(where(shown), c.at) << shown;
    }
    if (!c.show.empty()) {
      std::string want;
      for (const auto& l : c.show) want += l + "\n";
      EXPECT_EQ(ManifestError::parse(shown).display(), want);
    }
  }
}

// ---------------------------------------------------------------------------------
// Values read by the forms of each table.

constexpr const char* kHeader = "[adapter]\nname = \"demo\"\nversion = \"1.0\"\nmin_qel_core_version = \"0.1\"\n";

Manifest read_ok(const std::string& text) {
  auto doc = toml_doc::parse(text);
  EXPECT_TRUE(doc) << (doc ? "" : doc.error().text());
  if (!doc) return {};
  auto m = manifest_doc::read_manifest_document(std::move(*doc));
  EXPECT_TRUE(m) << (m ? "" : m.error().text()) << text;
  return m ? std::move(*m) : Manifest{};
}

TEST(ManifestDoc, AHeaderAloneTakesEveryDefault) {
  Manifest m = read_ok(kHeader);
  EXPECT_EQ(m.adapter, (Adapter{.name = "demo", .version = "1.0", .min_qel_core_version = "0.1"}));
  EXPECT_EQ(m.adapter.kind, AdapterKind::Harness);
  EXPECT_TRUE(m.hooks.empty() && m.env.empty() && m.profiles.empty() && m.strings.empty() && m.hints.empty());
  EXPECT_TRUE(m.session.empty());
  EXPECT_FALSE(m.history || m.digest || m.inject || m.io || m.message_idle_translation_binary || m.service ||
               m.identity || m.update || m.shell);
}

TEST(ManifestDoc, EveryFormOfARecordReadsTheSame) {
  // Each group reads into one value, whatever the form of the text.
  struct Group {
    const char* what;
    std::vector<std::string> texts;
  };
  const Group groups[] = {
      {"env",
       {"[env.PATH]\ndirection = \"read\"\n", "env = { PATH = { direction = \"read\" } }\n",
        "env.PATH.direction = \"read\"\n", "[env]\nPATH = [\"read\"]\n", "[env]\nPATH.direction.read = {}\n"}},
      {"require_approval",
       {"[shell]\nspawn = \"s\"\nrequire_approval = \"always\"\n",
        "[shell]\nspawn = \"s\"\nrequire_approval = { always = {} }\n",
        "[shell]\nspawn = \"s\"\nrequire_approval = { always = [] }\n",
        "[shell]\nspawn = \"s\"\n[shell.require_approval]\nalways = {}\n",
        "[shell]\nspawn = \"s\"\n[shell.require_approval.always]\n",
        "[shell]\nspawn = \"s\"\nrequire_approval.always = {}\n"}},
      {"capability",
       {"[shell]\nspawn = \"s\"\n[shell.capabilities.attach]\nargs = [\"busid\", \"port\"]\nrequire_approval = "
        "\"remembered\"\nclass_key = \"hid\"\nnote = { x = 1 }\n",
        "[shell]\nspawn = \"s\"\ncapabilities = { attach = { args = [\"busid\", \"port\"], require_approval = "
        "\"remembered\", class_key = \"hid\" } }\n",
        "[shell]\nspawn = \"s\"\ncapabilities.attach = [[\"busid\", \"port\"], \"remembered\", \"hid\", 4]\n"}},
      {"hint",
       {"[[hints]]\nkeywords = [\"k\"]\ntext = \"t\"\n", "hints = [{ keywords = [\"k\"], text = \"t\" }]\n",
        "hints = [[[\"k\"], \"t\"]]\n", "hints = [[[\"k\"], \"t\", false, 0]]\n"}},
      {"post",
       {"[update]\navenue = \"delegated\"\n[update.post]\ncommand = \"p\"\n",
        "[update]\navenue = \"delegated\"\npost = { command = \"p\" }\n",
        "[update]\navenue = \"delegated\"\npost = [\"p\", false, 7]\n"}},
      {"session",
       {"[session]\n", "session = []\n", "session = 1979-05-27\n", "[session]\nselff = { command = \"x\" }\n"}},
      {"tunnel", {"[shell]\nspawn = \"s\"\n[shell.tunnel]\n", "[shell]\nspawn = \"s\"\ntunnel = {}\n",
                  "[shell]\nspawn = \"s\"\ntunnel = []\n", "[shell]\nspawn = \"s\"\ntunnel = 1979-05-27\n"}},
      {"inject", {"[inject]\nactivity = [\"pty\"]\nidle = [\"relay\"]\n",
                  "inject = [[\"pty\"], [{ relay = {} }]]\n", "inject = { activity = [{ pty = [] }], idle = [\"relay\"], busy = 1 }\n"}},
  };
  for (const Group& g : groups) {
    SCOPED_TRACE(g.what);
    Manifest first = read_ok(std::string(kHeader) + g.texts[0]);
    for (std::size_t i = 1; i < g.texts.size(); ++i) {
      // Sections written before [adapter] stand at the top; after it, they would
      // continue the adapter table.
      EXPECT_EQ(read_ok(g.texts[i] + kHeader), first) << g.texts[i];
    }
  }
}

TEST(ManifestDoc, TablesReadIntoTheirValues) {
  Manifest m = read_ok(std::string(kHeader) +
                       "kind = \"shell\"\nhostable_types = [\"a\", \"a\"]\n"
                       "[shell]\nspawn = \"run\"\nbroadcast = \"same-node\"\ncommand_receipt = \"http\"\n"
                       "max_instances_per_owner = 0\nover_cap = \"approve\"\nclose_timeout_ms = 1500\ndrive = [[\"x\"]]\n"
                       "[shell.capabilities.detach]\n[shell.capabilities.attach]\n[shell.capabilities.Attach]\n"
                       
                       "[inject]\nidle = [\"http\", \"relay\", \"relay\"]\n"
                       "[hooks.b]\nfires = \"fb\"\n[hooks.a]\nfires = \"fa\"\nreads = [\"r\"]\ncan_inject = true\n"
                       "[[hints]]\ntext = \"one\"\n[[hints]]\ntext = \"two\"\nregex = true\n"
                       "[digest]\nextractor = \"x\"\narg_truncations = 80\nprint_collapse = true\nwindow_turns = 0\n"
                       "[history]\nstrategy = \"native\"\n[identity]\nsession_id_source = \"uuid_inject\"\n"
                       "[io]\nshortform = false\n[io.now_signal]\nonly = [\"HINTS\", \"SHELLS\"]\nmax_lines = 3\n");
  EXPECT_EQ(m.adapter.kind, AdapterKind::Shell);
  EXPECT_EQ(m.adapter.hostable_types, (std::vector<std::string>{"a", "a"}));
  ASSERT_TRUE(m.shell);
  EXPECT_EQ(m.shell->broadcast, Broadcast::SameNode);
  EXPECT_EQ(m.shell->command_receipt, CommandReceipt::Http);
  EXPECT_EQ(m.shell->max_instances_per_owner, 0u);
  EXPECT_EQ(m.shell->over_cap, OverCap::Approve);
  EXPECT_EQ(m.shell->close_timeout_ms, 1500u);
  EXPECT_EQ(m.shell->require_approval, ShellApproval::None);
  std::vector<std::string> ops;
  for (const auto& [k, v] : m.shell->capabilities) ops.push_back(k);
  EXPECT_EQ(ops, (std::vector<std::string>{"Attach", "attach", "detach"}));
  EXPECT_EQ(m.shell->capabilities.at("attach"), ShellCapability{});
  EXPECT_EQ(m.shell->drive.types, std::vector<std::string>{"x"});
  EXPECT_EQ(m.shell->tunnel, Tunnel{});
  EXPECT_EQ(m.inject->idle, (std::vector<InjectMethod>{InjectMethod::Http, InjectMethod::Relay, InjectMethod::Relay}));
  EXPECT_TRUE(m.inject->activity.empty());
  EXPECT_EQ(m.hooks.begin()->first, "a");
  EXPECT_EQ(m.hooks.at("a"), (Hook{.fires = "fa", .reads = {"r"}, .can_inject = true}));
  EXPECT_EQ(m.hooks.at("b"), (Hook{.fires = "fb"}));
  ASSERT_EQ(m.hints.size(), 2u);
  EXPECT_EQ(m.hints[0], (Hint{.text = "one"}));
  EXPECT_EQ(m.hints[1], (Hint{.text = "two", .regex = true}));
  EXPECT_EQ(*m.digest, (Digest{.strategy = DigestStrategy::LocateNormalize, .extractor = "x", .window_turns = 0}));
  EXPECT_EQ(*m.history, (History{.strategy = HistoryStrategy::Native}));
  EXPECT_EQ(*m.identity, (Identity{.session_id_source = SessionIdSource::UuidInject}));
  EXPECT_EQ(*m.io, (Io{.shortform = false, .now_signal = NowSignalSpec{.only = {"HINTS", "SHELLS"}, .max_lines = 3}}));

  Manifest svc = read_ok(std::string("service = [\"svc.exe\", \"boot\", 5000, \"x\"]\n") + kHeader);
  EXPECT_EQ(*svc.service, (Service{.command = "svc.exe", .start = ServiceStart::Boot, .stop_grace_ms = 5000}));
  Manifest svc2 = read_ok(std::string("service = [\"svc.exe\", \"bind\"]\n") + kHeader);
  EXPECT_EQ(svc2.service->stop_grace_ms, 30000u);
  Manifest arr = read_ok("adapter = [\"a\", \"shell\", \"1.0\", \"0.5\", [], \"s\", \"w\", \"d\", [\"h\"], 1, 2, 3]\n");
  EXPECT_EQ(arr.adapter, (Adapter{.name = "a", .kind = AdapterKind::Shell, .version = "1.0", .min_qel_core_version = "0.5",
                                  .shortcut_basename = "s", .web_short_path = "w", .docs_dir = "d", .host_binaries = {"h"}}));
  Manifest both = read_ok(std::string(kHeader) + "[message-idle-translation-binary]\ncommand = \"c\"\npath = \"p\"\n");
  EXPECT_EQ(*both.message_idle_translation_binary, (IdleTranslationBinary{.command = "c", .path = "p"}));
  Manifest empty_str = read_ok(std::string(kHeader) + "[shell]\nspawn = \"\"\n[shell.capabilities.x]\nclass_key = \"\"\n");
  EXPECT_EQ(empty_str.shell->capabilities.at("x").class_key, "");
}

TEST(ManifestDoc, RawValuesKeepEveryKindAndTheirDatetimes) {
  using toml_tree::Value;
  Manifest m = read_ok(std::string(kHeader) +
                       "[strings]\nwhen = 2024-01-01\nmark = { \"$__toml_private_datetime\" = \"2024-01-01\", "
                       "dropped = 1 }\nplain = { a = 1, \"$__toml_private_datetime\" = \"2024-01-01\" }\n"
                       "nested = { z = [1, 2.5, true, 'x'], a = { b = 1979-05-27T07:32:00Z } }\n"
                       "[profiles.fast]\nshell.spawn = \"quick\"\n[profiles.dt]\n");
  toml_tree::Datetime d2024{.date = toml_tree::Date{2024, 1, 1}};
  EXPECT_EQ(m.strings.at("when"), Value(d2024));
  EXPECT_EQ(m.strings.at("mark"), Value(d2024));
  EXPECT_EQ(m.strings.at("plain"),
            Value(toml_tree::Table{{"a", Value(1)}, {"$__toml_private_datetime", Value("2024-01-01")}}));
  auto dt = toml_tree::parse_datetime("1979-05-27T07:32:00Z");
  EXPECT_EQ(m.strings.at("nested"),
            Value(toml_tree::Table{
                {"z", Value(toml_tree::Array{Value(1), Value(2.5), Value(true), Value("x")})},
                {"a", Value(toml_tree::Table{{"b", Value(*dt)}})}}));
  EXPECT_EQ(m.profiles.at("fast"), Value(toml_tree::Table{{"shell", Value(toml_tree::Table{{"spawn", Value("quick")}})}}));
  EXPECT_EQ(m.profiles.at("dt"), Value(toml_tree::Table{}));

  // A datetime given for the whole map: one entry under the private key.
  Manifest whole = read_ok(std::string("strings = 1979-05-27\nprofiles = 1979-05-27\n") + kHeader);
  EXPECT_EQ(whole.strings, (RawTable{{"$__toml_private_datetime", Value("1979-05-27")}}));
  EXPECT_EQ(whole.profiles, (RawTable{{"$__toml_private_datetime", Value("1979-05-27")}}));
}

TEST(ManifestDoc, ProfileOverlaysBecomeValueTrees) {
  auto t = manifest_doc::read_profile_overlay("[shell]\nrequire_approval = \"always\"\n[anything.else]\nx = [1]\n");
  ASSERT_TRUE(t) << t.error().text();
  using toml_tree::Value;
  EXPECT_EQ(*t, (toml_tree::Table{{"anything", Value(toml_tree::Table{{"else", Value(toml_tree::Table{{"x", Value(toml_tree::Array{Value(1)})}})}})},
                                  {"shell", Value(toml_tree::Table{{"require_approval", Value("always")}})}}));
  auto bad = manifest_doc::read_profile_overlay("[shell\n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text().rfind("TOML parse error at line 1, column ", 0), 0u);
  auto marker = manifest_doc::read_profile_overlay("a = { \"$__toml_private_datetime\" = \"nope\" }\n");
  ASSERT_FALSE(marker);
  EXPECT_EQ(marker.error().message, "invalid datetime");
  EXPECT_EQ(marker.error().path, (std::vector<std::string>{"a", "$__toml_private_datetime"}));
  EXPECT_TRUE(marker.error().source);
}

TEST(ManifestDoc, EnumNamesAreMatchedPerEnum) {
  // The same name belongs to different enums with different numbers.
  Manifest m = read_ok(std::string(kHeader) +
                       "[shell]\nspawn = \"s\"\ncommand_receipt = \"http\"\nbroadcast = \"none\"\n"
                       "[inject]\nidle = [\"http\"]\nactivity = [\"relay\", { hook = {} }]\n"
                       "[history]\nstrategy = \"fetcher\"\n[digest]\nstrategy = \"fetcher\"\nextractor = \"e\"\n");
  EXPECT_EQ(static_cast<int>(*m.shell->command_receipt), 0);
  EXPECT_EQ(static_cast<int>(m.inject->idle[0]), 3);
  EXPECT_EQ(m.shell->broadcast, Broadcast::None);
  EXPECT_EQ(m.inject->activity, (std::vector<InjectMethod>{InjectMethod::Relay, InjectMethod::Hook}));
  EXPECT_EQ(static_cast<int>(m.history->strategy), 0);
  EXPECT_EQ(static_cast<int>(m.digest->strategy), 1);

  // Every variant written by the value-tree writer reads back through the document.
  auto check = [](auto e) {
    using E = decltype(e);
    for (std::size_t i = 0; i < EnumTraits<E>::names.size(); ++i) {
      auto doc = toml_doc::parse("v = \"" + std::string(EnumTraits<E>::names[i]) + "\"\n");
      ASSERT_TRUE(doc);
      auto r = manifest_doc::read_enum<E>(std::move(doc->root.entries().at(0).value));
      ASSERT_TRUE(r);
      EXPECT_EQ(static_cast<std::size_t>(*r), i);
    }
  };
  check(AdapterKind{});
  check(EnvDirection{});
  check(InjectMethod{});
  check(CommandReceipt{});
  check(Broadcast{});
  check(ServiceStart{});
  check(UpdateAvenue{});
  check(Transport{});
  check(ShellApproval{});
  check(OverCap{});
  check(HistoryStrategy{});
  check(DigestStrategy{});
  check(SessionIdSource{});
}

TEST(ManifestDoc, RefusalsCarryTheInnermostPositionAndTheKeysDownToIt) {
  std::string text = std::string(kHeader) + "[shell]\nspawn = \"s\"\n[shell.capabilities.attach]\nargs = [\"a\", 1]\n";
  auto doc = toml_doc::parse(text);
  ASSERT_TRUE(doc);
  auto m = manifest_doc::read_manifest_document(std::move(*doc));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message, "invalid type: integer `1`, expected a string");
  EXPECT_EQ(m.error().path, (std::vector<std::string>{"shell", "capabilities", "attach", "args"}));
  std::size_t at = text.find("1]");
  EXPECT_EQ(m.error().span, (toml_doc::Span{at, at + 1}));
}

}  // namespace
