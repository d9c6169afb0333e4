// Writing the manifest to a value tree: which keys are written, the one failure, and
// the read-back property.
// Records are built with designated initializers that leave members at their
// defaults; GCC 12 also reports those members as maybe-uninitialized.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>

#include "runtime/manifest/manifest_load.hpp"
#include "runtime/manifest/manifest_toml.hpp"

namespace {

using namespace qel::runtime;
using namespace qel::runtime::manifest;
using toml_tree::Table;
using toml_tree::Value;

std::set<std::string> keys_of(const Table& t) {
  std::set<std::string> out;
  for (const auto& [k, v] : t) out.insert(k);
  return out;
}

Manifest header_only() {
  Manifest m;
  m.adapter.name = "demo";
  m.adapter.version = "1.0";
  m.adapter.min_qel_core_version = "0.1";
  return m;
}

Manifest read_back(const Manifest& m) {
  auto t = manifest_toml::write_manifest(m);
  EXPECT_TRUE(t) << (t ? "" : t.error().text);
  if (!t) return {};
  auto r = manifest_toml::read_manifest(Value(std::move(*t)));
  EXPECT_TRUE(r) << (r ? "" : r.error().text());
  return r ? *r : Manifest{};
}

TEST(WriteManifest, HeaderOnlyWritesFourKeys) {
  auto t = manifest_toml::write_manifest(header_only());
  ASSERT_TRUE(t);
  EXPECT_EQ(keys_of(*t), (std::set<std::string>{"adapter"}));
  const Table& a = t->at("adapter").as_table();
  EXPECT_EQ(keys_of(a), (std::set<std::string>{"name", "kind", "version", "min_qel_core_version"}));
  EXPECT_EQ(a.at("kind"), Value("harness"));
}

TEST(WriteManifest, LeavesOutWhatReadsBackAsTheDefault) {
  Manifest m = header_only();
  m.adapter.kind = AdapterKind::Shell;
  m.shell = Shell{.spawn = "sh"};
  m.io = Io{};
  m.inject = Inject{};
  m.update = Update{.avenue = UpdateAvenue::GhRelease, .repo = "me/tool"};
  m.service = Service{.command = "svc", .start = ServiceStart::Bind};
  m.message_idle_translation_binary = IdleTranslationBinary{};
  m.session.notif = SessionRole{.command = "n"};
  m.env["A.B"] = EnvVar{.direction = EnvDirection::Read};
  m.env["C"] = EnvVar{.direction = EnvDirection::Inject, .value = "v"};
  m.hints = {Hint{.text = "a"}, Hint{.keywords = {"k"}, .text = "b", .regex = true}, Hint{.text = "c"}};

  auto t = manifest_toml::write_manifest(m);
  ASSERT_TRUE(t) << t.error().text;
  EXPECT_EQ(keys_of(t->at("shell").as_table()), (std::set<std::string>{"spawn", "ephemeral", "persistent", "can_shutdown"}));
  EXPECT_EQ(keys_of(t->at("io").as_table()), (std::set<std::string>{"compliance"}));
  EXPECT_TRUE(t->at("inject").as_table().empty());
  EXPECT_EQ(keys_of(t->at("update").as_table()), (std::set<std::string>{"avenue", "repo", "self_verifies"}));
  EXPECT_EQ(t->at("service").as_table().at("stop_grace_ms"), Value(30000));
  EXPECT_TRUE(t->at("message-idle-translation-binary").as_table().empty());
  EXPECT_EQ(keys_of(t->at("session").as_table()), (std::set<std::string>{"notif"}));
  EXPECT_EQ(keys_of(t->at("session").as_table().at("notif").as_table()), (std::set<std::string>{"command", "detach"}));
  EXPECT_EQ(keys_of(t->at("env").as_table()), (std::set<std::string>{"A.B", "C"}));
  const auto& hints = t->at("hints").as_array();
  ASSERT_EQ(hints.size(), 3u);
  EXPECT_EQ(keys_of(hints[0].as_table()), (std::set<std::string>{"text", "regex"}));
  EXPECT_EQ(hints[1].as_table().at("text"), Value("b"));
  EXPECT_EQ(read_back(m), m);
}

TEST(WriteManifest, NonDefaultEnumsAndTunnelForms) {
  Shell s{.spawn = "sh"};
  s.require_approval = ShellApproval::Remembered;
  s.over_cap = OverCap::Approve;
  s.tunnel.enable = true;
  auto t = manifest_toml::write_shell(s);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->at("require_approval"), Value("remembered"));
  EXPECT_EQ(t->at("over_cap"), Value("approve"));
  EXPECT_EQ(keys_of(t->at("tunnel").as_table()), (std::set<std::string>{"enable"}));

  Tunnel labelled{.enable = false, .protocol = "usbip-urb"};
  auto tt = manifest_toml::write_tunnel(labelled);
  EXPECT_EQ(keys_of(*tt), (std::set<std::string>{"enable", "protocol"}));
  s.tunnel = labelled;
  EXPECT_TRUE(manifest_toml::write_shell(s)->contains("tunnel"));

  for (Transport tr : {Transport::Https, Transport::Gh, Transport::Auto}) {
    auto u = manifest_toml::write_update(Update{.avenue = UpdateAvenue::GhRelease, .transport = tr});
    EXPECT_EQ(u->contains("transport"), tr != Transport::Auto);
  }
}

TEST(WriteManifest, UnsignedValuesAboveTheTomlRangeFail) {
  constexpr std::uint64_t max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  Manifest m = header_only();
  m.service = Service{.command = "svc", .start = ServiceStart::Boot, .stop_grace_ms = max};
  m.adapter.kind = AdapterKind::Shell;
  m.shell = Shell{.spawn = "sh", .max_instances_per_owner = std::numeric_limits<std::uint32_t>::max()};
  auto ok = manifest_toml::write_manifest(m);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->at("service").as_table().at("stop_grace_ms"), Value(static_cast<std::int64_t>(max)));
  EXPECT_EQ(ok->at("shell").as_table().at("max_instances_per_owner"), Value(std::int64_t{4294967295}));

  auto too_large = [&](auto change) {
    Manifest x = m;
    change(x);
    auto r = manifest_toml::write_manifest(x);
    return !r && r.error().text == "u64 value was too large";
  };
  EXPECT_TRUE(too_large([&](Manifest& x) { x.service->stop_grace_ms = max + 1; }));
  EXPECT_TRUE(too_large([&](Manifest& x) { x.shell->close_timeout_ms = max + 1; }));
  EXPECT_TRUE(too_large([&](Manifest& x) { x.session.self = SessionRole{.command = "c", .invocation_budget_secs = max + 1}; }));
  EXPECT_TRUE(too_large([&](Manifest& x) { x.digest = Digest{.extractor = "e", .window_turns = max + 1}; }));
  EXPECT_TRUE(too_large([&](Manifest& x) { x.digest = Digest{.extractor = "e", .arg_truncation = ~0ull}; }));
  EXPECT_TRUE(too_large([&](Manifest& x) { x.io = Io{.now_signal = NowSignalSpec{.max_lines = max + 1}}; }));
}

TEST(WriteManifest, RawValuesTravelUnchanged) {
  const char* text =
      "[adapter]\nname = 'demo'\nversion = '1'\nmin_qel_core_version = '0'\n"
      "[profiles.fast]\nwhen = 1979-05-27T07:32:00.25-07:00\nmixed = [1, 'two', 3.5, true, 1979-05-27, { t = 07:32:00 }]\n"
      "[profiles.fast.session.self]\ncommand = 'c'\n"
      "[strings]\nnan = -nan\ninf = -inf\ndeep = { a = { b = { c = [[]] } } }\n";
  auto loaded = load_manifest(text);
  ASSERT_TRUE(loaded) << loaded.error().display();
  Manifest m = *loaded;
  ASSERT_EQ(m.profiles.at("fast").as_table().at("when").kind(), toml_tree::Kind::Datetime);
  // The parser drops the sign of -nan; give one by hand.
  m.strings["nan"] = Value(-std::numeric_limits<double>::quiet_NaN());
  ASSERT_TRUE(std::signbit(m.strings.at("nan").as_float()));

  Manifest back = read_back(m);
  EXPECT_EQ(back.profiles, m.profiles);
  EXPECT_EQ(back.strings.at("deep"), m.strings.at("deep"));
  EXPECT_EQ(back.strings.at("inf"), m.strings.at("inf"));
  // A NaN comes back without its sign.
  ASSERT_TRUE(std::isnan(back.strings.at("nan").as_float()));
  EXPECT_FALSE(std::signbit(back.strings.at("nan").as_float()));
}

TEST(WriteManifest, EveryFieldAndEveryVariantReadsBack) {
  Manifest m = header_only();
  m.adapter.hostable_types = {"LiveAgent", "Worker"};
  m.adapter.shortcut_basename = "cc";
  m.adapter.web_short_path = "coder";
  m.adapter.docs_dir = "docs";
  m.adapter.host_binaries = {"coder"};
  m.hooks["Stop"] = Hook{.fires = "api stop", .reads = {"session_id"}, .can_inject = true};
  m.session = Session{.commune_dir = "c", .signoff_dir = "s"};
  SessionRole full{.command = "run {id}", .cwd = "{adapter_dir}", .recursion_guard_env = "G", .detach = true,
                   .env_remove = {"X"}, .keys = {"id"}, .invocation_budget_secs = 45};
  m.session.self = m.session.resume = m.session.psyche_init = m.session.psyche_resume = full;
  m.session.echo_commune = m.session.signoff = m.session.notif = SessionRole{.command = "x"};
  m.history = History{.strategy = HistoryStrategy::LocateNormalize, .fetcher = "f", .locate_template = "l",
                      .normalize_command = "n"};
  m.digest = Digest{.strategy = DigestStrategy::Fetcher, .extractor = "e", .source = "s", .window_turns = 3,
                    .arg_truncation = 0, .sprint_collapse = false};
  m.inject = Inject{.activity = {InjectMethod::Pty, InjectMethod::Hook}, .idle = {InjectMethod::Relay, InjectMethod::Http}};
  m.io = Io{.compliance = true, .shortform = false, .now_signal = NowSignalSpec{{"a"}, {"b"}, 0}};
  m.message_idle_translation_binary = IdleTranslationBinary{.command = "c", .path = "p"};
  m.service = Service{.command = "svc", .start = ServiceStart::Bind, .stop_grace_ms = 1};
  m.identity = Identity{.session_id_source = SessionIdSource::UuidInject, .parent_ancestor_name = "p"};
  m.update = Update{.avenue = UpdateAvenue::FilePull, .command = "c", .repo = "r", .path_regex = "x", .asset = "a",
                    .signing_key = "k", .self_verifies = true, .uninstall = "u", .message = "m",
                    .post = UpdatePost{.command = "p", .self_verifies = true}, .transport = Transport::Gh};
  m.adapter.kind = AdapterKind::Shell;
  m.shell = Shell{.spawn = "sh", .ephemeral = true, .broadcast = Broadcast::SameNode,
                  .command_receipt = CommandReceipt::Stdin, .pre_close = "bye", .close_timeout_ms = 5,
                  .persistent = true, .wake_command = "w", .can_shutdown = true,
                  .require_approval = ShellApproval::Always, .max_instances_per_owner = 2,
                  .over_cap = OverCap::Approve};
  m.shell->capabilities["b"] = ShellCapability{.args = {"x"}, .require_approval = ShellApproval::Remembered,
                                               .class_key = "hid"};
  m.shell->capabilities["a"] = ShellCapability{};
  m.shell->sensory.types = {"frame"};
  m.shell->drive.types = {"key"};
  m.shell->tunnel = Tunnel{.enable = true, .protocol = "usbip-urb"};
  m.strings["k"] = Value("v");
  m.hints = {Hint{.keywords = {"k"}, .text = "t", .regex = true}};
  EXPECT_EQ(read_back(m), m);

  // The variants not used above.
  Manifest v = m;
  v.adapter.kind = AdapterKind::Harness;
  v.shell.reset();
  v.history->strategy = HistoryStrategy::Fetcher;
  v.digest->strategy = DigestStrategy::LocateNormalize;
  v.service->start = ServiceStart::Boot;
  v.identity->session_id_source = SessionIdSource::PostSpawn;
  v.env["E"] = EnvVar{.direction = EnvDirection::Inject, .value = "v", .channel = "c"};
  v.env["R"] = EnvVar{.direction = EnvDirection::Read};
  EXPECT_EQ(read_back(v), v);
  for (UpdateAvenue a : {UpdateAvenue::Delegated, UpdateAvenue::GhRelease}) {
    for (Transport t : {Transport::Https, Transport::Auto}) {
      v.update->avenue = a;
      v.update->transport = t;
      EXPECT_EQ(read_back(v), v);
    }
  }
  Manifest s = m;
  for (Broadcast b : {Broadcast::Subnet, Broadcast::None}) {
    for (CommandReceipt c : {CommandReceipt::Http, CommandReceipt::Relay}) {
      s.shell->broadcast = b;
      s.shell->command_receipt = c;
      s.shell->require_approval = ShellApproval::None;
      s.shell->over_cap = OverCap::Reject;
      EXPECT_EQ(read_back(s), s);
    }
  }
}

}  // namespace
