// The daemon's LAN bootstrap requests and its inbound probe, on a real `qel node run`:
// the serve requests reach the listener's own answers over the seed socket, and the
// inbound record of the run claims nothing about a host firewall (its warning, when it
// has one, is in the daemon's log).
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "client/daemon_control.hpp"
#include "client/firewall/udp_rule.hpp"
#include "client/pipe_names.hpp"
#include "client/serve_host.hpp"
#include "client/update/selfupdate.hpp"
#include "client/update/update_verify.hpp"
#include "e2e/e2e_home.hpp"
#include "platform/proc/process.hpp"
#include "store/trust/inbound.hpp"
#include "support/release_signer.hpp"
#include "wire/mesh/mesh_records.hpp"

namespace {

using namespace std::chrono_literals;
namespace serve = qel::wire::serve;
using qel::e2e::eventually;

class LanBootstrapE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(t_.made());
    t_.export_env(env(), removed());
  }
  void TearDown() override {
    t_.sweep();
    qel::e2e::kill_and_reap(daemon_);
  }
  std::map<std::string, std::string> env() const {
    auto e = t_.env();
    e["QEL_TEST_EPHEMERAL_ADVISORY_PORTS"] = "1";
    return e;
  }
  static std::vector<std::string> removed() {
    return {"SUDO_UID", "SUDO_GID", "QEL_AGENT_ID", "QEL_ENDPOINT_ID", "QEL_API_TOKEN", "QEL_INSTALL_NO_FIREWALL",
            "QEL_LAN_BOOTSTRAP_PORT"};
  }
  void start_daemon() {
    auto o = qel::e2e::qel_options({"node", "run"}, env(), removed());
    o.null_stdio = true;
    o.new_process_group = true;
    auto child = qel::platform::spawn(o);
    ASSERT_TRUE(child) << child.error().text;
    daemon_.emplace(std::move(*child));
    ASSERT_TRUE(eventually([] { return qel::client::is_running(); }, 20s)) << log();
  }
  std::string log() const { return qel::e2e::slurp(t_.home / "logs" / "daemon.stderr.log"); }
  std::optional<serve::ServeResult> ask(const serve::ServeRequest& r) const {
    auto got = qel::client::servehost::serve_request(qel::client::seed_socket_name(), r);
    if (!got) {
      ADD_FAILURE() << got.error().text;
      return std::nullopt;
    }
    return *got;
  }

  qel::e2e::TempHome t_{"qel-lan"};
  std::optional<qel::platform::ChildProcess> daemon_;
};

TEST_F(LanBootstrapE2E, ServeRequestsReachTheListenerAndTheInboundVerdictIsRecorded) {
  start_daemon();
  const serve::ServeResult not_up{serve::res::LanStopped{std::string("LAN_BOOTSTRAP_NOT_UP")}};
  EXPECT_EQ(ask(serve::ServeRequest{serve::req::LanStatus{}}), not_up);
  EXPECT_EQ(ask(serve::ServeRequest{serve::req::LanStop{}}), not_up);
  // The command line says what the code means and how to start a listener.
  auto status = qel::e2e::run_child(qel::e2e::qel_options({"serve", "lan"}, env(), removed()), {.out = true}, 60s);
  EXPECT_EQ(status.code, 0) << status.err;
  EXPECT_EQ(status.out,
            "LAN_BOOTSTRAP_NOT_UP: no LAN bootstrap listener is running on this node \u2014 `qel serve lan "
            "--bootstrap` starts one\n");
  // Nothing is staged in this home, so there is nothing the listener may offer, and it
  // refuses before it binds anything.
  EXPECT_EQ(ask(serve::ServeRequest{serve::req::LanBootstrap{}}),
            (serve::ServeResult{serve::res::LanRefused{std::string("LAN_BOOTSTRAP_REFUSED:unsigned-exe")}}));
  EXPECT_EQ(ask(serve::ServeRequest{serve::req::LanStatus{}}), not_up);

  // The probe records this run's verdict once its network is up.
  std::optional<qel::store::InboundRecord> rec;
  ASSERT_TRUE(eventually([&] { return (rec = qel::store::inbound::load_verdict()).has_value(); }, 20s)) << log();
  EXPECT_EQ(rec->binder_pid, static_cast<std::uint32_t>(daemon_->pid()));
  // What the host's own ruleset gives: where nothing filters input (or nft cannot be
  // read) the verdict does not depend on the port the daemon bound.
  const auto host = qel::client::firewall::udp_rule_verdict(qel::client::firewall::query_udp_rule(), 1);
  if (host.verdict() == "ok" || host.verdict() == "unknown") {
    EXPECT_EQ(rec->verdict.verdict(), host.verdict());
  }
  // A verdict with a warning puts it in the daemon's log after its tag, as it is.
  if (auto warning = qel::store::inbound::verdict_warning(rec->verdict)) {
    EXPECT_TRUE(eventually([&] { return log().find("INBOUND_REACHABILITY: " + *warning) != std::string::npos; }, 20s))
        << log();
  }
}

// After a rollback the staged release is the one that failed here: the bootstrap says
// there is nothing to serve and points past the release apply refuses.
TEST_F(LanBootstrapE2E, AfterARollbackTheRefusalSaysWhyAndWhatComesNext) {
  qel::test::ReleaseSigner signer;
  signer.trust_in(t_.home);
  const auto releases = t_.home / "releases";
  const std::string failed = "the candidate that failed its trial";
  const auto meta = qel::test::set_metadata(signer.key_id, 6, qel::client::update_verify::platform_key, failed,
                                            4102444800000ull, "stable", 1);
  ASSERT_TRUE(qel::client::selfupdate::stage_update_set(
      releases, {meta, signer.sign_hex(meta)}, {{std::string(qel::client::update_verify::platform_key), failed}}));
  ASSERT_TRUE(qel::client::selfupdate::write_applied_state(
      releases, {qel::wire::applied::RolledBack{6, 5, QEL_BINARY}}));  // the brain runs from it
  start_daemon();

  auto o = qel::e2e::qel_options({"serve", "lan", "--bootstrap"}, env(), removed());
  auto r = qel::e2e::run_child(o, {.out = true}, 60s);
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_EQ(r.err,
            "LAN_BOOTSTRAP_REFUSED:sha-mismatch: staged v6 failed its trial here (quarantined); this node runs v5, "
            "whose signed release is no longer staged \u2014 there is no signed release of what this node runs to "
            "serve: once a release newer than the quarantined one is published, stage and apply it (`qel update "
            "fetch --apply`), then run `qel serve lan --bootstrap` again; meanwhile bootstrap from a node that runs "
            "the release it has staged\n");
  EXPECT_EQ(ask(serve::ServeRequest{serve::req::LanStatus{}}),
            (serve::ServeResult{serve::res::LanStopped{std::string("LAN_BOOTSTRAP_NOT_UP")}}));
}

}  // namespace
