#include "client/shell/shell_close.hpp"

#include <chrono>
#include <thread>

#include "client/shell/drive_client.hpp"
#include "client/pipe_names.hpp"
#include "client/shell/shell_channel.hpp"
#include "client/shell/shell_launch.hpp"
#include "client/shell/shell_spawn.hpp"
#include "client/shell/shell_waker.hpp"
#include "client/shell/tunnel_client.hpp"
#include "platform/clock.hpp"
#include "platform/fs/fs.hpp"
#include "platform/proc/proc.hpp"
#include "platform/result.hpp"
#include "platform/fs/secret_file.hpp"
#include "proto/diag.hpp"
#include "proto/oneline.hpp"
#include "store/perch/perch.hpp"
#include "store/perch/shell_records.hpp"

namespace qel::client::shellhost {

namespace pfs = platform::fs;
namespace proc = platform::proc;
using namespace std::chrono_literals;
using runtime::manifest::AdapterKind;
using runtime::manifest::CommandReceipt;

namespace {

// 0 alive, 1 gone, 2 cannot tell.
std::uint8_t liveness(const store::shellinfo::LaunchPid& lp) {
  return proc::pid_liveness(true, lp.pid, lp.started_at.has_value(), lp.started_at.value_or(0));
}

}  // namespace

void kill_recorded_shell(const Path& dir) {
  auto lp = store::shellinfo::launch_pid(dir);
  if (!lp || lp->pid == 0) return;
  std::string pid = std::to_string(lp->pid);
  switch (liveness(*lp)) {
    case 0:
      taskkill_tree(lp->pid);
      break;
    case 2:
      proto::oneline::emit("SHELL_KILL_REFUSED_UNPROVEN:" + dir.string() + ": recorded pid=" + pid +
                           " could not be identified (unreadable start time, or no process table on this platform) — "
                           "refusing the kill and keeping the record; the binary may still be running");
      break;
    default:
      proto::diag::line("SHELL_KILL_REFUSED_GONE:" + dir.string() + ": recorded pid=" + pid +
                           " is not the binary we launched (absent, or the pid was recycled onto another process) — "
                           "retiring the record and killing nothing");
      if (auto c = store::shellinfo::clear_launch_pid(dir); !c)
        proto::oneline::emit("SHELL_CLEAR_FAILED:" + dir.string() +
                             ": could not complete identity retirement: " + c.error().text);
      break;
  }
}

qel::Result<bool, std::string> close_shell(const Path& vunery, std::string_view owner, std::string_view id,
                                             const std::optional<runtime::manifest::Shell>& shell) {
  auto dir = store::perch::shell_dir(vunery, owner, id);
  std::string subject = std::string(owner) + "/" + std::string(id);
  auto lp = store::shellinfo::launch_pid(dir);
  bool had_pid = lp && lp->pid != 0;

  if (had_pid && liveness(*lp) != 1) {
    if (shell && shell->pre_close) {
      if (auto token = read_link_token(dir)) {
        auto record = shelllink::encode_close_record(owner, *shell->pre_close);
        auto tagged = shelllink::tag_record(shelllink::link_key(*token), record);
        if (spool_to_shell(vunery, owner, id, tagged) && shell->command_receipt == CommandReceipt::Stdin)
          (void)shelllink::deliver_via_daemon(vunery, owner, id);
      }
    }
    auto grace = std::chrono::milliseconds(shell ? shell->close_timeout_ms.value_or(0) : 0);
    auto until = std::chrono::steady_clock::now() + grace;
    while (std::chrono::steady_clock::now() < until && liveness(*lp) != 1) std::this_thread::sleep_for(50ms);
  }

  kill_recorded_shell(dir);
  shellboot::kill_recorded_waker(dir);

  if (had_pid) {
    bool gone = false;
    for (int i = 0; i < 40 && !gone; ++i) {
      gone = liveness(*lp) == 1;
      if (!gone) std::this_thread::sleep_for(50ms);
    }
    if (!gone)
      proto::oneline::emit("SHELL_CLOSE_SURVIVOR:" + subject + ": a process is still alive at recorded pid=" +
                           std::to_string(lp->pid) +
                           " after the close window — either the kill was refused (a preceding SHELL_KILL_REFUSED_* "
                           "line names why) or the binary outlived it; the perch is being closed regardless");
  }

  if (auto c = store::shellinfo::clear_launch_pid(dir); !c)
    proto::oneline::emit("SHELL_CLOSE_IDENTITY_CLEAR_FAILED:" + subject + ": " + c.error().text +
                         " — retiring the link and marking offline regardless");

  (void)pfs::remove_file(retired_token_path(dir));
  (void)pfs::rename_file(link_token_path(dir), retired_token_path(dir));

  (void)drivehub::drive_clear(drive_socket_name(), std::string(owner), std::string(id));
  (void)tunnelhub::tunnel_clear(tunnel_socket_name(), std::string(owner), std::string(id));

  if (shell && shell->ephemeral) {
    auto removed = store::shellinfo::remove_shell(vunery, owner, id);
    if (!removed) return std::unexpected("ephemeral teardown: " + removed.error().debug());
    return false;
  }
  auto info = store::shellinfo::read_info(dir);
  if (!info) return std::unexpected(std::string(id) + ": shell record unreadable at close");
  info->status = std::string(store::shellinfo::kOffline);
  if (auto w = store::shellinfo::write_info(dir, *info); !w) return std::unexpected("flip offline: " + w.error().text);
  return true;
}

qel::Result<Relinked, ShellActionError> relaunch_shell(bool use_route, const Path& vunery, std::string_view owner,
                                                         std::string_view reference, bool force) {
  auto r = shelllink::resolve_shell(vunery, owner, reference);
  if (!r) return std::unexpected(r.error());
  auto dir = store::perch::shell_dir(vunery, owner, r->shell_id);
  if (store::shellinfo::is_online(dir, r->info)) {
    if (!force) return std::unexpected(ShellActionError{ShellActionError::AlreadyOnline{}});
    if (r->shell.ephemeral) return std::unexpected(ShellActionError{ShellActionError::ForceEphemeral{}});
    auto noted = store::shellinfo::launch_pid(dir);
    if (auto c = close_shell(vunery, owner, r->shell_id, r->shell); !c)
      return std::unexpected(ShellActionError{ShellActionError::Failed{"force stop: " + c.error()}});
    if (noted && noted->pid != 0) {
      auto v = liveness(*noted);
      if (v == 0)
        return std::unexpected(ShellActionError{ShellActionError::ForceSurvivor{
            noted->pid, noted->started_at ? PidProof::Ours : PidProof::Unstamped}});
      if (v == 2)
        return std::unexpected(ShellActionError{ShellActionError::ForceSurvivor{noted->pid, PidProof::Unproven}});
    }
    proto::oneline::emit("SHELL_FORCE_STOPPED:" + r->shell_id + " owner=" + std::string(owner) +
                         ": link broken and the binary stopped — relinking");
  }
  auto adapter_dir = adapter_dir_of(store::perch::adapters_dir(), r->info.adapter_name);
  auto out = launch_shell(use_route, vunery, owner, r->shell_id, r->info.adapter_name, adapter_dir, r->shell);
  switch (out.kind) {
    case LaunchOutcome::Kind::Launched:
      return Relinked{r->shell_id, out.pid};
    case LaunchOutcome::Kind::OutcomeUnknown:
      return std::unexpected(ShellActionError{ShellActionError::Failed{
          "launch handed to the daemon, outcome UNKNOWN — the binary may or may not be running (" + out.text +
          "); check `qel shell list` before relinking again"}});
    case LaunchOutcome::Kind::Failed:
      break;
  }
  return std::unexpected(ShellActionError{ShellActionError::Failed{"launch: " + out.text}});
}

std::optional<std::string> wake_shell(bool use_route, const Path& vunery, std::string_view owner,
                                      std::string_view reference, const runtime::manifest::Shell& shell) {
  auto found = store::shellinfo::find_shell(vunery, owner, reference);
  if (!found) return std::nullopt;
  auto dir = store::perch::shell_dir(vunery, owner, found->first);
  if (store::shellinfo::is_online(dir, found->second) || !shell.persistent) return std::nullopt;
  auto r = relaunch_shell(use_route, vunery, owner, found->first, false);
  if (r) return "woke binary pid=" + std::to_string(r->pid);
  if (r.error().is<ShellActionError::AlreadyOnline>()) return std::nullopt;
  return "wake failed: " + r.error().text();
}

std::vector<std::string> close_or_relaunch_shells(const Path& vunery, std::string_view owner,
                                                  const std::vector<runtime::adapters::LoadedAdapter>& loaded,
                                                  const Path& adapters_root, bool close, bool relaunch) {
  std::vector<std::string> lines;
  for (auto& [id, info] : store::shellinfo::list_shells(vunery, owner)) {
    std::optional<runtime::manifest::Shell> shell;
    if (auto m = runtime::adapters::select_adapter_spec(loaded, info.adapter_name);
        m && m->adapter.kind == AdapterKind::Shell && m->shell)
      shell = *m->shell;
    if (close && info.status == store::shellinfo::kOnline) {
      if (auto c = close_shell(vunery, owner, id, shell); !c) lines.push_back(id + ": close: " + c.error());
    } else if (relaunch && info.status == store::shellinfo::kOffline && shell && shell->persistent) {
      auto dir = adapter_dir_of(adapters_root, info.adapter_name);
      if (auto p = spawn_shell_process(vunery, owner, id, info.adapter_name, dir, *shell); !p)
        lines.push_back(id + ": relaunch: " + p.error());
    }
  }
  return lines;
}

}  // namespace qel::client::shellhost
