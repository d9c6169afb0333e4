#include "client/shell/shell_spawn.hpp"

#include <poll.h>
#include <signal.h>

#include <cerrno>

#include <chrono>
#include <memory>
#include <thread>

#include "client/brain_client.hpp"
#include "client/brain_requests.hpp"
#include "client/launch.hpp"
#include "client/pipe_names.hpp"
#include "client/session_liveness.hpp"
#include "platform/result.hpp"
#include "runtime/launch/shell_adapters.hpp"
#include "client/shell/shell_channel.hpp"
#include "client/shell/shell_instances.hpp"
#include "client/shell/shell_waker.hpp"
#include "platform/chan.hpp"
#include "platform/clock.hpp"
#include "platform/fs/fs.hpp"
#include "platform/proc/process.hpp"
#include "platform/proc/proc.hpp"
#include "platform/fs/secret_file.hpp"
#include "platform/threads.hpp"
#include "proto/oneline.hpp"
#include "runtime/launch/templates.hpp"
#include "store/perch/perch.hpp"
#include "store/perch/shell_records.hpp"

namespace qel::client::shellhost {

namespace pfs = platform::fs;
using runtime::manifest::CommandReceipt;
using namespace std::chrono_literals;

inline constexpr std::string_view kHttpRefused =
    "command_receipt=http is not implemented yet — spawn refused (an unimplemented mode never falls back silently)";

qel::Result<std::vector<std::string>, std::string> prepare_spawn(const Path& vunery, std::string_view owner,
                                                                   std::string_view id, std::string_view adapter_name,
                                                                   const std::optional<std::string>& adapter_dir,
                                                                   std::string_view spawn_template) {
  auto dir = store::perch::shell_dir(vunery, owner, id);
  shellboot::kill_recorded_waker(dir);
  shellboot::clear_waker_gaveup(dir);

  auto old_token = read_link_token(dir);
  auto retired = pfs::read_file(retired_token_path(dir));

  auto token = mint_link_token();
  if (auto p = park_link_token(dir, token); !p) return std::unexpected("park token: " + p.error().text);

  auto new_key = shelllink::link_key(token);
  if (old_token) (void)shelllink::retag_pending(dir, shelllink::link_key(*old_token), new_key);
  if (retired) (void)shelllink::retag_pending(dir, shelllink::link_key(*retired), new_key);
  if (old_token) (void)pfs::write_secret_atomic(retired_token_path(dir), *old_token);

  runtime::TemplateValues keys{{"id", std::string(id)},
                               {"adapter_name", std::string(adapter_name)},
                               {"link_token", token},
                               {"perch_dir", dir.string()}};
  if (adapter_dir) keys["adapter_dir"] = *adapter_dir;
  auto argv = runtime::expand_command_template(spawn_template, keys);
  if (!argv) return std::unexpected(argv.error().text());
  if (argv->empty()) return std::unexpected(std::string("empty spawn command"));
  if (adapter_dir) (*argv)[0] = runtime::resolve_program_path((*argv)[0], *adapter_dir);
  return std::move(*argv);
}

void reap_when_ended(std::shared_ptr<platform::ChildProcess> proc, platform::threads::Crew& crew) {
  (void)crew.start("", [proc = std::move(proc)](std::stop_token stop) {
    platform::chan::Wake wake{platform::chan::Wake::Pollable{}};
    if (proc->pidfd() < 0 || wake.fd() < 0) {
      // Nothing to poll: the stop is looked at between bounded waits.
      while (!stop.stop_requested())
        if (auto w = proc->wait_for(100ms); !w || *w) return;
      return;
    }
    std::stop_callback poke(stop, [&wake] { wake.poke(); });
    while (!stop.stop_requested()) {
      pollfd p[2] = {{proc->pidfd(), POLLIN, 0}, {wake.fd(), POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
      if ((p[0].revents & POLLIN) != 0) {
        (void)proc->wait();
        return;
      }
      if (p[0].revents != 0) return;
    }
  });
}

namespace {

qel::Result<std::uint32_t, std::string> spawn_direct(const Path& vunery, std::string_view owner,
                                                       std::string_view id, std::string_view adapter_name,
                                                       const std::optional<std::string>& adapter_dir,
                                                       const runtime::manifest::Shell& shell) {
  auto argv = prepare_spawn(vunery, owner, id, adapter_name, adapter_dir, shell.spawn);
  if (!argv) return std::unexpected(argv.error());
  std::string program = (*argv)[0];
  std::vector<std::string> args(argv->begin() + 1, argv->end());
  // A session and process group of its own; the launcher's identity stays behind: the
  // shell proves who it is with its link token.
  auto child = launch::spawn_in_teardown_job(program, args, {}, launch::session_identity_vars(), std::nullopt);
  if (!child) return std::unexpected("spawn " + program + ": " + child.error().text);
  auto pid = static_cast<std::uint32_t>(child->pid);
  std::shared_ptr<platform::ChildProcess> proc;
  if (child->process) proc = std::make_shared<platform::ChildProcess>(std::move(*child->process));
  child->process.reset();

  auto dir = store::perch::shell_dir(vunery, owner, id);
  if (auto rec = store::shellinfo::record_launch(dir, pid, platform::clock::now_ms()); !rec) {
    launch::kill_tree(*child);
    if (proc) (void)proc->signal(SIGKILL);
    std::string cleanup;
    bool ended = false;
    std::optional<platform::IoError> wait_err;
    for (int i = 0; i < 200 && proc; ++i) {
      auto w = proc->try_wait();
      if (!w) {
        wait_err = w.error();
        break;
      }
      if (*w) {
        ended = true;
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    if (!proc && platform::proc::pid_liveness(true, pid, false, 0) == 1) ended = true;
    if (ended)
      cleanup = "newly spawned child stopped";
    else if (wait_err)
      cleanup = "CLEANUP UNCONFIRMED for newly spawned pid=" + std::to_string(pid) + ": " + wait_err->text;
    else
      cleanup = "CLEANUP UNCONFIRMED: newly spawned pid=" + std::to_string(pid) + " may still be running";
    std::string err = "record launch: " + rec.error().text + "; " + cleanup + "; previous identity retained";
    proto::oneline::emit("SHELL_LAUNCH_PUBLICATION_FAILED:" + dir.string() + ": " + err);
    if (!ended && proc) reap_when_ended(proc);
    return std::unexpected(err);
  }
  // The binary keeps running on its own; this process only reaps it when it ends.
  if (proc) reap_when_ended(std::move(proc));
  return pid;
}

}  // namespace

qel::Result<std::uint32_t, std::string> spawn_via_broker(std::string_view broker_pipe, const Path& vunery,
                                                           std::string_view owner, std::string_view id,
                                                           std::string_view adapter_name,
                                                           const std::optional<std::string>& adapter_dir,
                                                           const runtime::manifest::Shell& shell) {
  auto brain = BrokerClient::connect(broker_pipe, platform::clock::now_ms());
  if (!brain) return std::unexpected("broker connect: " + brain.error().text);
  std::string endpoint = std::string(owner) + "/shells/" + std::string(id);
  // A binary the broker already hosts for this instance keeps running and keeps its
  // token: the broker would answer a second spawn with the live session, and a token
  // minted for it would cut that binary off from every record sent to it. A row whose
  // binary has ended (one just stopped, not yet reaped) is no such binary: the spawn
  // goes on, and the broker's gate reaps the row before it starts the new one.
  if (auto listed = list_sessions(*brain)) {
    for (auto& s : listed->sessions)
      if (s.endpoint == endpoint && !client::broker::client_tree_dead(s.pid, !s.adapter.empty(), s.spawned_ms_ago)) {
        std::uint32_t pid = s.pid.value_or(0);
        proto::oneline::emit("SHELL_LAUNCH_STOOD_DOWN:" + std::string(id) + ": already launched pid=" +
                             std::to_string(pid) + " (online at bind)");
        return pid;
      }
  }
  auto argv = prepare_spawn(vunery, owner, id, adapter_name, adapter_dir, shell.spawn);
  if (!argv) return std::unexpected(argv.error());
  wire::msg::SpawnReq req;
  req.program = (*argv)[0];
  req.args.assign(argv->begin() + 1, argv->end());
  req.rows = 24;
  req.cols = 512;
  req.endpoint = endpoint;
  auto spawned = spawn_session(*brain, req);
  if (!spawned) return std::unexpected("broker spawn: " + spawned.error().text);
  std::uint32_t pid = spawned->pid.value_or(0);
  auto dir = store::perch::shell_dir(vunery, owner, id);
  if (auto rec = store::shellinfo::record_launch(dir, pid, platform::clock::now_ms()); !rec) {
    std::string sid = std::to_string(spawned->session_id);
    std::string cleanup;
    auto pump = BrokerClient::cold_start_pump(broker_pipe, platform::clock::now_ms(), std::chrono::seconds(2),
                                       pump::trace_disabled());
    std::optional<std::string> fail;
    if (!pump) {
      fail = pump.error().text;
    } else if (auto t = teardown_session(*pump, spawned->session_id, ""); !t) {
      fail = t.error().text;
    }
    if (fail)
      cleanup = "CLEANUP UNCONFIRMED for newly spawned session=" + sid + ": " + *fail + "; it may still be running";
    else
      cleanup = "teardown requested for newly spawned session=" + sid + "; completion unconfirmed";
    std::string err = "record launch: " + rec.error().text + "; " + cleanup + "; previous identity retained";
    proto::oneline::emit("SHELL_LAUNCH_PUBLICATION_FAILED:" + std::string(owner) + "/" + std::string(id) + ": " + err);
    return std::unexpected(err);
  }
  return pid;
}

qel::Result<std::uint32_t, std::string> spawn_shell_process(const Path& vunery, std::string_view owner,
                                                              std::string_view id, std::string_view adapter_name,
                                                              const std::optional<std::string>& adapter_dir,
                                                              const runtime::manifest::Shell& shell) {
  auto receipt = shell.command_receipt;
  if (receipt == CommandReceipt::Http) return std::unexpected(std::string(kHttpRefused));
  if (receipt == CommandReceipt::Stdin) {
    if (auto d = daemon_autostart(); !d) return std::unexpected("daemon start: " + d.error());
    return spawn_via_broker(broker_socket_name(), vunery, owner, id, adapter_name, adapter_dir, shell);
  }
  return spawn_direct(vunery, owner, id, adapter_name, adapter_dir, shell);
}

std::optional<std::string> adapter_dir_of(const Path& adapters_root, std::string_view spec) {
  return runtime::adapters::adapter_dir_of(adapters_root, spec);
}

}  // namespace qel::client::shellhost
