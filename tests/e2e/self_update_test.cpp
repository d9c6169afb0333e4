// A staged release applied to a running daemon: the binary at the daemon's own path is
// swapped, the new brain runs as a trial, and the outcome records tell whether it was
// promoted or rolled back. Each node runs from a copy of qel in its own directory.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "client/brain_requests.hpp"
#include "client/daemon_control.hpp"
#include "client/pipe_names.hpp"
#include "client/update/selfupdate.hpp"
#include "client/update/update_verify.hpp"
#include "crypto/hashing.hpp"
#include "e2e/e2e_home.hpp"
#include "e2e/pty_reader.hpp"
#include "platform/clock.hpp"
#include "support/release_signer.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace su = qel::client::selfupdate;
using qel::e2e::eventually;
using qel::e2e::Ran;
using qel::e2e::slurp;

constexpr auto kPlatform = qel::client::update_verify::platform_key;

class SelfUpdate : public ::testing::Test {
 protected:
  qel::e2e::TempHome t_{"qel-upd"};
  fs::path bin_, exe_, releases_;
  qel::test::ReleaseSigner signer_;
  std::optional<qel::platform::ChildProcess> daemon_;

  void SetUp() override {
    ASSERT_TRUE(t_.made());
    t_.export_env(t_.env(), removed_env());
    bin_ = t_.root / "bin";
    exe_ = bin_ / "qel";
    releases_ = t_.home / "releases";
    fs::create_directories(bin_);
    fs::copy_file(QEL_BINARY, exe_);
    ::chmod(exe_.c_str(), 0755);
    // What an older install leaves beside the binary that an update replaces: files of
    // the modules' names with other modules' bytes, which no qel may open.
    const fs::path built = fs::path(QEL_BINARY).parent_path() / "modules";
    for (auto [name, from] : {std::pair{"libqel_quic.so", "libqel_http.so"}, std::pair{"libqel_ossl.so", "libqel_quic.so"},
                              std::pair{"libqel_http.so", "libqel_ossl.so"}})
      fs::copy_file(built / from, bin_ / name);
    signer_.trust_in(t_.home);
  }
  void TearDown() override {
    t_.sweep();
    qel::e2e::kill_and_reap(daemon_);
  }

  static std::vector<std::string> removed_env() {
    return {"SUDO_UID", "SUDO_GID", "PKEXEC_UID", "VUN_SESSION_ID", "QEL_AGENT_ID", "QEL_ENDPOINT_ID",
            "QEL_API_TOKEN", "QEL_FORCE_LAUNCH_RUNG", "QEL_LAUNCH_RUNG_MARKER", "QEL_RELEASE_KEY_PRIMARY",
            "QEL_RELEASE_KEY_RECOVERY"};
  }
  qel::platform::SpawnOptions options(const fs::path& program, std::vector<std::string> args) const {
    auto o = qel::e2e::qel_options(std::move(args), t_.env(), removed_env());
    o.program = program.string();
    o.env["COMPUTERNAME"] = "nodeA";  // the name the rollback notice gives this node
    return o;
  }
  // An apply waits for its trial, itself bounded; the run's bound is above that.
  Ran qel(std::vector<std::string> args, const std::map<std::string, std::string>& extra_env = {}) const {
    auto o = options(exe_, std::move(args));
    for (const auto& [k, v] : extra_env) o.env[k] = v;
    std::erase_if(o.env_remove, [&](const std::string& k) { return extra_env.contains(k); });
    Ran r = qel::e2e::run_child(o, {.out = true}, 180s);
    if (!r.trouble.empty()) ADD_FAILURE() << r.trouble;
    return r;
  }
  std::string log() const { return slurp(t_.home / "logs" / "daemon.stderr.log"); }
  // Waits until the applied state is a `State`.
  template <class State>
  bool reaches(std::chrono::seconds limit) {
    return eventually(
        [&] {
          auto s = su::read_applied_state(releases_);
          return s && std::holds_alternative<State>(s->v);
        },
        limit);
  }

  void start_daemon() {
    auto o = options(exe_, {"node", "run"});
    o.null_stdio = true;
    o.new_process_group = true;
    auto child = qel::platform::spawn(o);
    ASSERT_TRUE(child) << child.error().text;
    daemon_.emplace(std::move(*child));
    ASSERT_TRUE(eventually([] { return qel::client::is_running(); }, 20s)) << log();
    ASSERT_TRUE(eventually([&] { return fs::exists(t_.home / "brain.ready"); }, 20s)) << log();
    // Its network comes up with the QUIC module it carries, not with the stale file beside it.
    ASSERT_TRUE(eventually(qel::e2e::daemon_network_up, 20s)) << log();
  }

  using Digests = std::map<std::string, std::string>;

  // The digest of each file the binary under test carries: the directory it keeps it in.
  static Digests built_digests() {
    const fs::path b = fs::path(QEL_BINARY).parent_path();
    Digests d;
    for (const char* m : {"libqel_quic.so", "libqel_ossl.so", "libqel_http.so"})
      d[m] = qel::crypto::hashing::sha256_hex(slurp(b / "modules" / m)).substr(0, 16);
    d["qel-group-watch"] = qel::crypto::hashing::sha256_hex(slurp(b / "qel-group-watch")).substr(0, 16);
    return d;
  }

  // The binary under test with each carried file under another digest, as another build
  // keeps its own; `digests` becomes those.
  static std::string with_other_digests(std::string binary, Digests& digests) {
    for (auto& [name, digest] : digests) {
      const auto at = binary.find(digest);
      EXPECT_NE(at, std::string::npos) << name;
      if (at == std::string::npos) continue;
      std::string other(digest.rbegin(), digest.rend());
      binary.replace(at, other.size(), other);
      digest = other;
    }
    return binary;
  }

  // Whether bin/ keeps each carried file of `digests` and, when `watching`, its group
  // watcher is that one.
  ::testing::AssertionResult keeps(const Digests& digests, bool watching = true) const {
    const fs::path built = fs::path(QEL_BINARY).parent_path();
    for (const auto& [name, digest] : digests) {
      const fs::path kept = bin_ / "qel-modules" / digest / name;
      const fs::path from = name == "qel-group-watch" ? built / name : built / "modules" / name;
      if (slurp(kept) != slurp(from)) return ::testing::AssertionFailure() << kept << " is not " << from;
    }
    if (!watching) return ::testing::AssertionSuccess();
    std::error_code ec;
    const auto link = fs::read_symlink(bin_ / "qel-group-watch", ec);
    const auto want = fs::path("qel-modules") / digests.at("qel-group-watch") / "qel-group-watch";
    if (ec || link != want)
      return ::testing::AssertionFailure() << "qel-group-watch points at " << link << ", not " << want;
    return ::testing::AssertionSuccess();
  }

  void stage(std::uint64_t version, const std::string& artifact, std::uint32_t broker_abi = 1) {
    auto m = qel::test::set_metadata(signer_.key_id, version, kPlatform, artifact, 4102444800000ull, "stable",
                                     broker_abi);
    ASSERT_TRUE(su::stage_update_set(releases_, {m, signer_.sign_hex(m)}, {{std::string(kPlatform), artifact}}));
  }
};

TEST_F(SelfUpdate, GoodReleaseIsSwappedInRunAsATrialAndPromoted) {
  start_daemon();
  const std::string release = slurp(exe_);
  ASSERT_FALSE(release.empty());
  stage(1, release);

  // The apply waits for the trial and tells its end: only a promoted release is "Updated".
  Ran r = qel({"update", "apply"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "UPDATE_TRIAL: v0.1.0 is on trial \u2014 waiting for the daemon's coordinator to come up ready on "
                   "it (up to 60s)\u2026\n");
  EXPECT_EQ(r.out, "Updated qel-core to v0.1.0.\nChangelog: https://github.com/Corvane/qel-cv-releases/releases\n");
  EXPECT_TRUE(std::holds_alternative<qel::wire::applied::Applied>(su::read_applied_state(releases_)->v));
  EXPECT_EQ(slurp(bin_ / "qel.old-1"), release);
  struct stat st {};
  ASSERT_EQ(::stat(exe_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  ASSERT_TRUE(reaches<qel::wire::applied::Applied>(60s)) << log();
  EXPECT_EQ(std::get<qel::wire::applied::Applied>(su::read_applied_state(releases_)->v).version, 1u);
  EXPECT_EQ(su::read_applied_version(releases_), 1u);
  // The outcome file is written just after the applied state.
  EXPECT_TRUE(eventually([&] { return su::read_last_outcome(releases_) == std::optional<std::string>("applied"); }))
      << su::read_last_outcome(releases_).value_or("(none)");
  EXPECT_NE(log().find("BRAIN_PROMOTED: candidate v1 signalled ready"), std::string::npos) << log();
  EXPECT_TRUE(qel::client::is_running());

  Ran again = qel({"update", "apply"});
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.out, "qel-core is already up to date (v0.1.0).\n");
}

TEST_F(SelfUpdate, TrialThatNeverSignalsReadyIsRolledBackAndQuarantined) {
  qel::e2e::write_subnet(t_.home);
  start_daemon();
  const std::string good = slurp(exe_);
  stage(1, "#!/bin/sh\nexit 3\n");

  // The apply waits for the trial's end and reports the rollback as the failure it is.
  Ran r = qel({"update", "apply"});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "UPDATE_TRIAL: v0.1.0 is on trial \u2014 waiting for the daemon's coordinator to come up ready on it (up "
            "to 60s)\u2026\nUPDATE_ROLLED_BACK:v0.1.0 failed its trial on this node \u2014 the previous version runs "
            "again and release 1 is quarantined here and no longer passed on (a notification in each of its subnets, "
            "`qel notif list`, tells this node's endpoints and the other nodes where it failed); a newer release can "
            "be applied when it is published.\n");

  const fs::path rollback = bin_ / "qel.old-1";
  ASSERT_TRUE(reaches<qel::wire::applied::RolledBack>(90s)) << log();
  const auto rb = std::get<qel::wire::applied::RolledBack>(su::read_applied_state(releases_)->v);
  EXPECT_EQ(rb.quarantine_version, 1u);
  EXPECT_EQ(rb.running_version, 0u);
  EXPECT_EQ(rb.rollback_binary, rollback.string());
  EXPECT_TRUE(eventually([&] { return su::read_last_outcome(releases_) == std::optional<std::string>("rolled-back:1"); }))
      << su::read_last_outcome(releases_).value_or("(none)");
  EXPECT_FALSE(su::read_applied_version(releases_));
  EXPECT_NE(log().find("BRAIN_ROLLBACK: update v1 failed readiness"), std::string::npos) << log();

  // The previous binary runs the brain again, and the daemon answers.
  fs::remove(t_.home / "brain.ready");
  EXPECT_TRUE(eventually([&] { return fs::exists(t_.home / "brain.ready"); }, 30s)) << log();
  EXPECT_TRUE(qel::client::is_running());
  EXPECT_EQ(slurp(rollback), good);
  // The failed candidate no longer sits where the next command or daemon start runs.
  EXPECT_EQ(slurp(exe_), good);
  struct stat st {};
  ASSERT_EQ(::stat(exe_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  Ran again = qel({"update", "apply"});
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.err,
            "UPDATE_APPLY_QUARANTINED:v1 failed readiness on this node and was auto-rolled-back \u2014 refusing to "
            "re-apply it. Stage a newer version; the daemon is healthy on the previous one.\n");

  // The node's owner is told, not only the terminal that applied.
  Ran notifs = qel({"notif", "list"});
  EXPECT_EQ(notifs.code, 0) << notifs.err;
  EXPECT_NE(notifs.out.find("\tlab\tfresh\tqel-update\tupdate v1 failed to come up on nodeA \u2014 rolled back to "
                            "v0, quarantined\n"),
            std::string::npos)
      << notifs.out << notifs.err;
  EXPECT_EQ(notifs.err, "NOTIFS:1\n");
}

// On a terminal the trial's wait shows how long it has taken, each second, and clears
// that line before the verdict; the supervisor's back-off keeps a failing trial going
// for seconds.
TEST_F(SelfUpdate, TheTrialWaitOnATerminalCountsItsTime) {
  qel::e2e::write_subnet(t_.home);
  start_daemon();
  stage(1, "#!/bin/sh\nexit 3\n");
  auto o = options(exe_, {"update", "apply"});
  o.env["NO_COLOR"] = "1";
  auto pty = qel::platform::spawn_pty(o, 50, 200);
  ASSERT_TRUE(pty) << pty.error().error.text;
  qel::e2e::PtyReader r(std::move(*pty));
  ASSERT_TRUE(r.seen("is on trial")) << r.output();
  EXPECT_TRUE(r.seen("\r\x1b[KWaiting for the trial of v0.1.0\u2026 1s", 0, 60s)) << r.output();
  EXPECT_TRUE(r.seen("\r\x1b[KWaiting for the trial of v0.1.0\u2026 2s", 0, 60s)) << r.output();
  EXPECT_TRUE(r.seen("\r\x1b[KUPDATE_ROLLED_BACK:v0.1.0 failed its trial", 0, 90s)) << r.output();
  EXPECT_EQ(r.finish(), 1) << r.output();
}

// Each promoted trial leaves the binary it stepped aside for a way back, and removes the
// older ones: ten applies do not leave ten copies.
TEST_F(SelfUpdate, APromotedTrialKeepsOnlyTheBinaryItSteppedAside) {
  start_daemon();
  const std::string release = slurp(exe_);
  qel::test::put(bin_ / "qel.old-notes", "not a stepped-aside binary\n");
  for (std::uint64_t v = 1; v <= 3; ++v) {
    SCOPED_TRACE(v);
    stage(v, release);
    Ran r = qel({"update", "apply"});
    ASSERT_EQ(r.code, 0) << r.err << log();
    ASSERT_TRUE(reaches<qel::wire::applied::Applied>(60s)) << log();
    EXPECT_TRUE(fs::exists(bin_ / ("qel.old-" + std::to_string(v))));
    // The older ones go once the promoted daemon has recorded the apply.
    for (std::uint64_t older = 1; older < v; ++older)
      EXPECT_TRUE(eventually([&] { return !fs::exists(bin_ / ("qel.old-" + std::to_string(older))); }, 60s)) << older;
  }
  EXPECT_EQ(slurp(bin_ / "qel.old-notes"), "not a stepped-aside binary\n");
}

// A candidate that comes up ready but is not running the signed bytes (here a wrapper
// that runs the previous binary) is rolled back as well.
TEST_F(SelfUpdate, ReadyCandidateRunningOtherBytesIsRolledBack) {
  start_daemon();
  const std::string good = slurp(exe_);
  const std::string wrapper = "#!/bin/sh\nexec '" + (bin_ / "qel.old-1").string() + "' \"$@\"\n";
  stage(1, wrapper);

  Ran r = qel({"update", "apply"});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_NE(r.err.find("UPDATE_ROLLED_BACK:v0.1.0 failed its trial on this node"), std::string::npos) << r.err;
  ASSERT_TRUE(reaches<qel::wire::applied::RolledBack>(60s)) << log();
  EXPECT_EQ(std::get<qel::wire::applied::RolledBack>(su::read_applied_state(releases_)->v).quarantine_version, 1u);
  EXPECT_TRUE(eventually([&] { return su::read_last_outcome(releases_) == std::optional<std::string>("rolled-back:1"); }))
      << su::read_last_outcome(releases_).value_or("(none)");
  EXPECT_NE(log().find("BRAIN_PROMOTE_REJECTED: candidate v1 ready but running the WRONG bytes"), std::string::npos)
      << log();
  EXPECT_EQ(log().find("BRAIN_PROMOTED:"), std::string::npos) << log();
  EXPECT_EQ(slurp(exe_), good);
}

TEST_F(SelfUpdate, FinishRestartsTheWholeDaemonOntoTheNewBinary) {
  start_daemon();
  const std::string release = slurp(exe_);
  stage(1, release);

  // Never from inside an agent's session, and nothing is touched.
  Ran refused = qel({"update", "apply", "--finish"}, {{"QEL_AGENT_ID", "someone"}});
  EXPECT_EQ(refused.code, 3);
  EXPECT_TRUE(refused.err.starts_with("UPDATE_FINISH_REFUSED: a broker-stopping command is never run by an qel "
                                      "endpoint ($QEL_AGENT_ID is set)."))
      << refused.err;
  EXPECT_FALSE(fs::exists(bin_ / "qel.old-1"));
  EXPECT_FALSE(su::read_applied_state(releases_));

  const auto old_pid = qel::test::slurp(t_.home / "daemon.pid");
  Ran r = qel({"update", "apply", "--finish"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Updated qel-core to v0.1.0 and restarted the daemon \u2014 the new version is fully live.\n"
            "Changelog: https://github.com/Corvane/qel-cv-releases/releases\n");
  EXPECT_TRUE(qel::client::is_running());
  EXPECT_NE(qel::test::slurp(t_.home / "daemon.pid"), old_pid);
  auto exited = daemon_->wait();
  EXPECT_TRUE(exited && exited->success());
  daemon_.reset();
  EXPECT_EQ(slurp(bin_ / "qel.old-1"), release);
}

// Without a daemon the command applies on disk; each refusal leaves the binary alone.
TEST_F(SelfUpdate, OfflineVerdictsAndExitCodes) {
  const std::string original = slurp(exe_);
  struct Case {
    std::string name;
    std::function<void()> setup;
    int code;
    std::string out, err;  // err: the start of standard error, which ends with the line
  };
  const std::vector<Case> cases = {
      {"nothing staged", [] {}, 0, "NO_UPDATE\n",
       "nothing is staged to apply \u2014 `qel update fetch` stages the newest signed release\n"},
      {"untrusted key",
       [&] {
         qel::test::ReleaseSigner stranger("stranger");
         stage(2, "new");
         qel::test::put(t_.home / "identity" / "release-keys.json", stranger.keys_file());
       },
       1, "", "UPDATE_APPLY_REJECTED:unknown signing key id test-release-key\n"},
      {"broker breaking", [&] { stage(2, "new", 7); }, 3, "",
       "UPDATE_APPLY_REFUSED:BrokerBreaking (this release changes the broker's interface; applying it needs the "
       "whole daemon swapped, which `qel update apply` does not do)\n"},
      {"bad signature",
       [&] {
         stage(2, "new");
         auto text = slurp(releases_ / "release.json");
         text.replace(text.find("stable"), 6, "stabel");
         qel::test::put(releases_ / "release.json", text);
       },
       1, "", "UPDATE_APPLY_REJECTED:signature did not verify\n"},
      {"expired",
       [&] {
         auto m = qel::test::set_metadata(signer_.key_id, 2, kPlatform, "new", 5);
         ASSERT_TRUE(su::stage_update_set(releases_, {m, signer_.sign_hex(m)}, {{std::string(kPlatform), "new"}}));
       },
       1, "", "UPDATE_APPLY_REJECTED:release metadata expired ("},
      {"older than the one applied",
       [&] {
         ASSERT_TRUE(su::write_applied_version(releases_, 3));
         stage(2, "new");
       },
       0, "qel-core is already up to date (v0.2.0).\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(releases_);
    signer_.trust_in(t_.home);
    c.setup();
    Ran r = qel({"update", "apply"});
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_TRUE(r.err.starts_with(c.err) && (r.err.empty() || r.err.ends_with("\n"))) << r.err;
    EXPECT_EQ(r.err.empty(), c.err.empty()) << r.err;
    EXPECT_EQ(slurp(exe_), original);
    EXPECT_FALSE(fs::exists(bin_ / "qel.old-2"));
  }

  fs::remove_all(releases_);
  signer_.trust_in(t_.home);
  stage(2, original);
  Ran r = qel({"update", "apply"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("Installed qel-core v0.2.0 on disk. The daemon is offline")) << r.out;
  EXPECT_EQ(su::read_last_outcome(releases_), "apply-pending");
  EXPECT_FALSE(qel::client::is_running());
}

// `qel install` puts the binary's modules and group watcher beside it, again when it is
// already installed there and a file is missing.
TEST_F(SelfUpdate, InstallPlacesTheModulesAndGroupWatcherBesideIt) {
  fs::remove_all(bin_);
  const Digests built = built_digests();
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    auto o = options(QEL_BINARY, {"install", "--dir", bin_.string(), "--no-path"});
    Ran r = qel::e2e::run_child(o, {.input = std::nullopt, .out = true}, 60s);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(slurp(exe_), slurp(QEL_BINARY));
    EXPECT_TRUE(keeps(built));
    fs::remove_all(bin_ / "qel-modules" / built.at("libqel_quic.so"));
    fs::remove(bin_ / "qel-group-watch");
  }
  Ran installed = qel({"install", "--dir", bin_.string(), "--no-path"});
  ASSERT_EQ(installed.code, 0) << installed.err;
  EXPECT_NE(installed.out.find("INSTALL_OK: already installed at " + exe_.string()), std::string::npos)
      << installed.out;
  EXPECT_TRUE(keeps(built));
}

// The daemon's start keeps its files beside it; an update's trial brain brings the new
// binary's, and a rollback's brain puts the old binary's back.
TEST_F(SelfUpdate, UpdateAndRollbackCarryTheModulesAndGroupWatcher) {
  const Digests old_digests = built_digests();
  start_daemon();
  EXPECT_TRUE(keeps(old_digests));

  Digests new_digests = old_digests;
  const std::string release = with_other_digests(slurp(exe_), new_digests);
  stage(1, release);
  Ran r = qel({"update", "apply"});
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_TRUE(reaches<qel::wire::applied::Applied>(60s)) << log();
  EXPECT_TRUE(keeps(new_digests));
  EXPECT_TRUE(keeps(old_digests, false)) << "the previous binary's files stay for its rollback";

  // A candidate that puts its own watcher in place and then fails its start.
  const std::string failing = "#!/bin/sh\nln -sfn qel-modules/0000000000000000/qel-group-watch '" +
                              (bin_ / "qel-group-watch").string() + "'\nexit 3\n";
  stage(2, failing);
  Ran again = qel({"update", "apply"});
  ASSERT_EQ(again.code, 1) << again.err;
  ASSERT_TRUE(reaches<qel::wire::applied::RolledBack>(90s)) << log();
  fs::remove(t_.home / "brain.ready");
  ASSERT_TRUE(eventually([&] { return fs::exists(t_.home / "brain.ready"); }, 30s)) << log();
  EXPECT_NE(log().find("BRAIN_ROLLBACK: update v2 failed readiness"), std::string::npos) << log();
  EXPECT_TRUE(keeps(new_digests));
}

}  // namespace
