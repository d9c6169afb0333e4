// `adapter-apply` on a broker that hosts a session of the adapter: the staged files are
// swapped into the installed directory and the session's translation child is started
// again on the new version; when the swap fails the installed files stay and the child
// comes back on the old version.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "client/brain_requests.hpp"
#include "daemon/broker/input_requests.hpp"
#include "daemon/inject_fixture.hpp"
#include "daemon/node/service_boot.hpp"
#include "daemon/session_fixture.hpp"
#include "daemon/sessions/adapter_apply.hpp"
#include "support/files.hpp"
#include "wire/local/events.hpp"

using namespace qel;
using namespace qel::daemon;
using namespace qel::daemon::testing;
namespace fs = std::filesystem;

namespace {

// A harness manifest whose translation binary is `script` in the adapter directory,
// logging what it reads to `log`.
std::string manifest(const std::string& version, const std::string& script, const fs::path& log,
                     bool service = false) {
  std::string text = "[adapter]\nname = \"typist\"\nkind = \"harness\"\nversion = \"" + version +
                     "\"\nmin_qel_core_version = \"0.1\"\n";
  if (!script.empty())
    text += "\n[message-idle-translation-binary]\ncommand = \"/bin/sh {adapter_dir}/" + script + " type " +
            log.string() + "\"\n";
  if (service) text += "\n[service]\ncommand = \"sleep 1000\"\nstart = \"boot\"\n";
  return text;
}

// A service host that records what the apply asked of it, and what the installed
// manifest said at each step.
struct RecordingHost : ServiceHost {
  explicit RecordingHost(fs::path install, QuiesceOutcome outcome) : install(std::move(install)), outcome(outcome) {}
  std::vector<std::pair<std::string, std::string>> boot_services(const SupervisionPolicy&) override { return {}; }
  void stop_all() override {}
  QuiesceOutcome quiesce(std::string_view a) override {
    calls.push_back("quiesce " + std::string(a) + " seeing " + version_seen());
    return outcome;
  }
  void release(std::string_view a) override { calls.push_back("release " + std::string(a)); }
  std::vector<std::pair<std::string, std::string>> release_and_start(std::string_view a,
                                                                     const SupervisionPolicy& p) override {
    calls.push_back("start " + std::string(a) + " seeing " + version_seen());
    policy = p;
    return {{std::string(a), "Started"}};
  }
  std::string version_seen() const {
    auto text = qel::test::slurp(install / "manifest.toml");
    auto at = text.find("version = \"");
    return at == std::string::npos ? "?" : text.substr(at + 11, 3);
  }
  fs::path install;
  QuiesceOutcome outcome;
  std::vector<std::string> calls;
  std::optional<SupervisionPolicy> policy;
};

class AdapterApply : public SessionBrokerTest {
 protected:
  void SetUp() override {
    SessionBrokerTest::SetUp();
    broker::register_input_handlers(*broker_);
    install_ = dir_ / "installed";
    staging_ = dir_ / "staged";
    old_log_ = dir_ / "old.log";
    new_log_ = dir_ / "new.log";
    write(install_ / "manifest.toml", manifest("1.0", "old.sh", old_log_));
    write(install_ / "old.sh", std::string(kTranslatorScript));
  }

  static void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }

  // Registers the installed directory as the adapter "typist".
  void register_typist() {
    write(home_ / "adapters" / "typist" / "record.toml",
          "name = \"typist\"\nkind = \"harness\"\nmode = \"pointer\"\nsource_dir = \"" + install_.string() +
              "\"\nregistered_at_ms = 1\nactive = true\n");
  }

  // A session of the adapter, its translation binary the installed one.
  std::uint64_t spawn(client::BrokerClient& c, const std::string& spec = "typist") {
    make_perch("ep");
    auto req = shell("stty raw -echo; echo ready; exec cat > /dev/null", "ep");
    req.adapter = spec;
    req.translation_binary = translation::manifest_command(install_);
    EXPECT_TRUE(req.translation_binary);
    EXPECT_TRUE(send(c, req));
    auto sp = wait_for<wire::msg::Spawned>(c, 15000ms);
    EXPECT_TRUE(sp);
    auto s = sp ? wire::read_msg<wire::msg::Spawned>(sp->payload) : std::unexpected(proto::json::Error{});
    std::ofstream(store::perch::idle_marker_path("ep")) << "";
    return s ? s->session_id : 0;
  }

  bool inject(client::BrokerClient& c, std::string_view text) {
    EXPECT_TRUE(send<wire::msg::EndpointInputReq>(c, proto::json::JsonValue(nlohmann::ordered_json{
        {"endpoint", "ep"}, {"data_b64", wire::base64_encode(text)}, {"native", false}})));
    auto r = wait_for<wire::msg::EndpointInjected>(c);
    auto rec = r ? wire::read_msg<wire::msg::EndpointInjected>(r->payload) : std::unexpected(proto::json::Error{});
    return rec && rec->delivered;
  }

  bool has_translation(std::uint64_t id) {
    auto& comp = sessionhost::sessions(*broker_);
    std::lock_guard g(comp.table->mu);
    auto it = comp.table->rows.find(id);
    return it != comp.table->rows.end() && it->second.translation != nullptr;
  }

  std::optional<std::vector<std::string>> argv_of(std::uint64_t id) {
    auto& comp = sessionhost::sessions(*broker_);
    std::lock_guard g(comp.table->mu);
    auto it = comp.table->rows.find(id);
    return it == comp.table->rows.end() ? std::nullopt : it->second.translation_argv;
  }

  fs::path install_, staging_;
  // Set once the base has made the scratch directory.
  fs::path old_log_, new_log_;
};

TEST_F(AdapterApply, SwapsTheStagedTreeInAndRestartsTranslationOnIt) {
  auto c = client();
  const auto id = spawn(c);
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(inject(c, "before"));
  ASSERT_TRUE(eventually([&] { return test::slurp(old_log_).find("before") != std::string::npos; }));

  write(staging_ / "manifest.toml", manifest("2.0", "new.sh", new_log_));
  write(staging_ / "new.sh", std::string(kTranslatorScript));
  ASSERT_TRUE(store::info_json::set_translation_fault(store::perch::endpoint_dir("ep"), std::string("old fault")));
  auto apply = client();
  auto r = client::adapter_apply(apply, "typist", staging_.string(), install_.string());
  ASSERT_TRUE(r) << r.error().text;

  EXPECT_EQ(test::slurp(install_ / "manifest.toml"), manifest("2.0", "new.sh", new_log_));
  EXPECT_TRUE(fs::exists(install_ / "new.sh"));
  EXPECT_EQ(argv_of(id), translation::manifest_command(install_));
  EXPECT_FALSE(store::info_json::read(store::perch::endpoint_dir("ep"))->translation_fault);
  ASSERT_TRUE(inject(c, "after"));
  EXPECT_TRUE(eventually([&] { return test::slurp(new_log_).find("after") != std::string::npos; }));
  EXPECT_EQ(test::slurp(old_log_).find("after"), std::string::npos);
}

TEST_F(AdapterApply, AFailedSwapKeepsTheOldVersionRunning) {
  auto c = client();
  const auto id = spawn(c);
  ASSERT_NE(id, 0u);
  const auto old_argv = argv_of(id);

  // A staged file below a name the installed tree holds as a plain file cannot go in.
  write(staging_ / "manifest.toml", manifest("2.0", "new.sh", new_log_));
  write(staging_ / "old.sh" / "nested", "x");
  auto apply = client();
  auto r = client::adapter_apply(apply, "typist", staging_.string(), install_.string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text.rfind("crc swap failed (translations restarted on old version): ", 0), 0u)
      << r.error().text;
  EXPECT_EQ(test::slurp(install_ / "manifest.toml"), manifest("1.0", "old.sh", old_log_));
  EXPECT_EQ(argv_of(id), old_argv);
  ASSERT_TRUE(inject(c, "still"));
  EXPECT_TRUE(eventually([&] { return test::slurp(old_log_).find("still") != std::string::npos; }));
}

TEST_F(AdapterApply, AProfiledSessionLosesItsTranslationWhenTheNewVersionHasNone) {
  auto c = client();
  // A spec with a profile names the same adapter.
  const auto id = spawn(c, "typist:fast");
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(has_translation(id));
  write(staging_ / "manifest.toml", manifest("2.0", "", new_log_));
  ASSERT_TRUE(store::info_json::set_translation_fault(store::perch::endpoint_dir("ep"), std::string("old fault")));
  auto apply = client();
  auto r = client::adapter_apply(apply, "typist", staging_.string(), install_.string());
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_FALSE(has_translation(id));
  EXPECT_EQ(argv_of(id), std::nullopt);
  EXPECT_FALSE(store::info_json::read(store::perch::endpoint_dir("ep"))->translation_fault);
}

TEST_F(AdapterApply, WithoutAServiceLinkAnAdapterWithoutSessionsIsSwappedAndNoServiceIsTouched) {
  // No adapter link: no quiesce or release lines even for a declared service.
  write(install_ / "manifest.toml", manifest("1.0", "old.sh", old_log_, true));
  register_typist();
  write(staging_ / "manifest.toml", manifest("2.0", "old.sh", old_log_, true));
  auto apply = client();
  ::testing::internal::CaptureStderr();
  auto r = client::adapter_apply(apply, "typist", staging_.string(), install_.string());
  auto err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(test::slurp(install_ / "manifest.toml"), manifest("2.0", "old.sh", old_log_, true));
  EXPECT_EQ(err.find("SERVICE_"), std::string::npos) << err;
}

TEST_F(AdapterApply, TheResidentServiceIsStoppedForTheSwapAndStartedAfterIt) {
  write(install_ / "manifest.toml", manifest("1.0", "old.sh", old_log_, true));
  register_typist();
  auto host = std::make_shared<RecordingHost>(install_, QuiesceOutcome::Cooperative);
  ASSERT_TRUE(sessionhost::set_adapter_link(*broker_, host));
  EXPECT_FALSE(sessionhost::set_adapter_link(*broker_, host));
  write(staging_ / "manifest.toml", manifest("2.0", "old.sh", old_log_, true));
  auto apply = client();
  ::testing::internal::CaptureStderr();
  auto r = client::adapter_apply(apply, "typist", staging_.string(), install_.string());
  auto err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(host->calls, (std::vector<std::string>{"quiesce typist seeing 1.0", "start typist seeing 2.0"}));
  ASSERT_TRUE(host->policy);
  EXPECT_EQ(host->policy->relaunch_base_ms, 1000u);
  EXPECT_EQ(host->policy->relaunch_cap_ms, 60000u);
  EXPECT_EQ(host->policy->startup_window_ms, 5000u);
  EXPECT_EQ(host->policy->crash_exit_limit, 6u);
  EXPECT_EQ(host->policy->startup_exit_limit, 3u);
  EXPECT_NE(err.find("SERVICE_QUIESCE:typist: Cooperative\n"), std::string::npos) << err;
  EXPECT_NE(err.find("SERVICE_RELEASE:typist: Started\n"), std::string::npos) << err;
}

TEST_F(AdapterApply, AServiceThatMayStillRunStopsTheApplyBeforeAnythingChanges) {
  write(install_ / "manifest.toml", manifest("1.0", "old.sh", old_log_, true));
  register_typist();
  auto host = std::make_shared<RecordingHost>(install_, QuiesceOutcome::KillUnconfirmed);
  ASSERT_TRUE(sessionhost::set_adapter_link(*broker_, host));
  auto c = client();
  const auto id = spawn(c);
  ASSERT_NE(id, 0u);
  const auto old_argv = argv_of(id);
  write(staging_ / "manifest.toml", manifest("2.0", "new.sh", new_log_, true));
  write(staging_ / "new.sh", std::string(kTranslatorScript));
  auto apply = client();
  ::testing::internal::CaptureStderr();
  auto r = client::adapter_apply(apply, "typist", staging_.string(), install_.string());
  auto err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text,
            "resident service typist did not stop (KillUnconfirmed) — refusing to swap bits it may still hold");
  EXPECT_NE(err.find("SERVICE_QUIESCE:typist: KillUnconfirmed\n"), std::string::npos) << err;
  EXPECT_EQ(host->calls, (std::vector<std::string>{"quiesce typist seeing 1.0", "release typist"}));
  EXPECT_EQ(test::slurp(install_ / "manifest.toml"), manifest("1.0", "old.sh", old_log_, true));
  EXPECT_FALSE(fs::exists(install_ / "new.sh"));
  EXPECT_EQ(argv_of(id), old_argv);
  ASSERT_TRUE(inject(c, "untouched"));
  EXPECT_TRUE(eventually([&] { return test::slurp(old_log_).find("untouched") != std::string::npos; }));
}

}  // namespace
