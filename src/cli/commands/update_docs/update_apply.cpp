// `qel update apply`: apply the staged, verified self-update.
#include "cli/commands/update_docs/defs_update_docs.hpp"
#include "cli/commands/node/cmd_node_daemon.hpp"
#include "cli/commands/update_docs/apply_report.hpp"
#include "cli/commands/update_docs/update_common.hpp"
#include "cli/core/output.hpp"
#include "cli/core/wait_notice.hpp"
#include "client/daemon_control.hpp"
#include "client/pipe_names.hpp"
#include "client/update/selfupdate.hpp"
#include "client/update/update_verify.hpp"
#include "platform/proc/proc.hpp"
#include "wire/mesh/mesh_records.hpp"

#include <unistd.h>

#include <chrono>
#include <thread>

namespace qel::cli {

using argparse::Arg;

const argparse::Form<UpdateApply>& verb_form(std::type_identity<UpdateApply>) {
  static const auto f =
      argparse::form<UpdateApply>(argparse::cmd("apply").about("Apply the staged, verified self-update now"),
                                  {
                                      Arg::flag("finish", &UpdateApply::finish)
                                          .help("Finish onto the new version in one step: install it, then "
                                                "restart the daemon so both the coordinator and every live "
                                                "agent run the new version. Hosted sessions come back "
                                                "automatically — no manual restart. Without this flag, install "
                                                "alone leaves the running daemon on the previous version until "
                                                "you restart it yourself"),
                                  });
  return f;
}

namespace {

namespace su = client::selfupdate;
using Clock = std::chrono::steady_clock;

// The daemon down and up again onto the binary now at its path.
int restart_daemon_onto(const std::string& message_head) {
  // With no daemon running there is nothing to stop, and control goes straight to the start below.
  if (client::is_running()) {
    // Listed before the stop, while the sessions are still live; the list serves only the message.
    auto live = list_live_sessions();
    std::string names;
    for (const auto& n : live) names += (names.empty() ? "" : ", ") + n;
    if (!live.empty())
      proto::oneline::emit("Cycling " + std::to_string(live.size()) +
                           " hosted session(s) onto the new version (they come back automatically): " +
                           names);
    auto stopped = client::stop();
    if (stopped.kind == client::StopOutcome::Kind::Failed) {
      proto::oneline::emit("DAEMON_STOP_FAIL: " + stopped.error +
                           " \u2014 the new version is on disk; run `qel node start` to finish.");
      return 1;
    }
    // The return of stop() is not taken as proof that the daemon is gone. It is asked every 50 ms
    // for up to 10 s, on the steady clock so that a change of the system time cannot stretch or
    // cut the wait.
    const auto asked = Clock::now();
    while (client::is_running() && Clock::now() - asked < std::chrono::seconds(10))
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The loop ends on either condition, so the daemon is asked once more: one that went away
    // during the last sleep counts as stopped.
    if (client::is_running()) {
      proto::oneline::emit("DAEMON_STOP_TIMEOUT: the daemon did not stop within 10s \u2014 the new version is on disk; run "
                           "`qel node start` once it stops to finish.");
      return 1;
    }
  }
  // The release is already on disk at this point, so a failed start undoes nothing and the message
  // names the one command left to run.
  auto started = client::start_and_wait();
  if (started.kind == client::StartOutcome::Kind::Failed) {
    proto::oneline::emit("DAEMON_START_FAIL: " + started.error +
                         " \u2014 the new version is on disk; run `qel node start` to finish.");
    return 1;
  }
  print_stdout(message_head + " \u2014 the new version is fully live.\nChangelog: " + releases_page() + "\n");
  return 0;
}

// Verdicts for --finish. The overloads for a named type win over the generic one at the end, which
// takes what remains (Rejected, Refused, Quarantined, Failed) and passes the whole variant on;
// `all` is kept for that. A new alternative would land there too, without a restart, and has to be
// handled in report_apply_outcome.
struct FinishVerdict {
  const su::ApplyOutcome& all;
  int operator()(const su::apply::NothingStaged&) const { return report_nothing_staged(); }
  // Nothing is installed here, yet the daemon is still restarted: the release may be on disk while
  // the running daemon dates from before it.
  int operator()(const su::apply::AlreadyCurrent& o) const {
    return restart_daemon_onto("qel-core " + release_label(o.version, o.product_version) +
                               " was already installed; restarted the daemon onto it");
  }
  int operator()(const su::apply::Applied& o) const {
    return restart_daemon_onto("Updated qel-core to " + release_label(o.version, o.product_version) +
                               " and restarted the daemon");
  }
  int operator()(const su::apply::Installed& o) const {
    return restart_daemon_onto("Updated qel-core to " + release_label(o.version, o.product_version) +
                               " and restarted the daemon");
  }
  int operator()(const auto&) const { return report_apply_outcome(all); }
};

// How long `apply` waits for the trial: past the supervisor's readiness timeout and
// three early exits with their back-off.
constexpr auto kTrialWait = std::chrono::seconds(60);

// The swapped-in release runs on trial in the daemon's coordinator: its end is awaited
// (bounded) and told as it is, a promotion as the update, a rollback as a failure.
int report_trial(const su::apply::Applied& o) {
  // Each message below names the release by this one label, while the state records are matched by
  // the version counter.
  const std::string label = release_label(o.version, o.product_version);
  proto::oneline::emit("UPDATE_TRIAL: " + label + " is on trial \u2014 waiting for the daemon's coordinator to come up ready on "
                       "it (up to " + std::to_string(kTrialWait.count()) + "s)\u2026");
  const auto dir = su::releases_dir();
  const auto until = Clock::now() + kTrialWait;
  WaitNotice waiting("Waiting for the trial of " + label);
  for (;;) {
    if (auto state = su::read_applied_state(dir)) {
      // The version must match, since the state may still tell of an earlier release. While 12 is
      // on trial, a record saying that 11 was applied is no answer and the wait goes on.
      if (auto* a = std::get_if<wire::applied::Applied>(&state->v); a && a->version == o.version) {
        waiting.finish();
        return report_apply_outcome(su::ApplyOutcome{o});
      }
      // Here the version to match is the quarantined one, which is the release that failed, not
      // the one restored.
      if (auto* rb = std::get_if<wire::applied::RolledBack>(&state->v); rb && rb->quarantine_version == o.version) {
        waiting.finish();
        proto::oneline::emit("UPDATE_ROLLED_BACK:" + label +
                             " failed its trial on this node \u2014 the previous version runs again and release " +
                             std::to_string(o.version) +
                             " is quarantined here and no longer passed on (a notification in each of its subnets, `qel "
                             "notif list`, tells this node's endpoints and the other nodes where it failed); a newer "
                             "release can be applied when it is published.");
        return 1;
      }
    }
    // Checked after the state is read, so an answer already recorded is told even when the time is
    // up or the daemon has gone. Leaving the loop this way proves neither promotion nor rollback,
    // hence the "still on trial" text and code 0.
    if (Clock::now() >= until || !client::is_running()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  waiting.finish();
  print_stdout("Installed qel-core " + label + "; it is still on trial. The daemon keeps it once its coordinator "
               "comes up ready on it, or restores the previous version, quarantines this one and posts a "
               "notification in each of its subnets (`qel notif list`). `qel update apply` then says "
               "which.\nChangelog: " +
               releases_page() + "\n");
  return 0;
}

// The question about hosted sessions comes before anything is applied, so a refusal (3) leaves the
// stage and the daemon as they were. The offline path is taken even with the daemon running,
// because the visitor restarts it afterwards; this form does not go through report_trial.
int finish(const std::filesystem::path& dir, const std::filesystem::path& keys, const std::filesystem::path& exe) {
  if (auto refusal = confirm_stop_kills_sessions(agent_session_evidence(), list_live_sessions())) {
    proto::oneline::emit("UPDATE_FINISH_REFUSED: " + *refusal);
    return 3;
  }
  auto outcome = su::apply_offline(dir, keys, exe);
  return std::visit(FinishVerdict{outcome}, outcome);
}

}  // namespace

// Serves the apply verb and also the Finish leg of `qel update --restart`, which passes true.
int cmd_update_apply(bool finish_too) {
  auto exe = platform::proc::image_path(static_cast<std::uint32_t>(::getpid()));
  if (!exe) {
    proto::oneline::emit("CURRENT_EXE_FAIL: cannot read /proc/self/exe");
    return 1;
  }
  const auto dir = su::releases_dir();
  const auto keys = client::update_verify::node_release_keys_path();
  int code = 0;
  if (finish_too) {
    code = finish(dir, keys, *exe);
  } else {
    // A running daemon is asked through its broker socket, otherwise the release is applied
    // directly. Only an Applied outcome has a trial to wait for; the rest are reported at once.
    auto outcome = client::is_running() ? su::apply_via_broker(dir, keys, *exe, client::broker_socket_name())
                                        : su::apply_offline(dir, keys, *exe);
    const auto* applied = std::get_if<su::apply::Applied>(&outcome);
    code = applied ? report_trial(*applied) : report_apply_outcome(outcome);
  }
  // The docs bundle lands only after an apply that succeeded; its problems never
  // change the exit code.
  if (code == 0) land_staged_docs(dir);
  return code;
}

int verb_run(const UpdateApply& a, const Invocation&) { return cmd_update_apply(a.finish); }

}  // namespace qel::cli
