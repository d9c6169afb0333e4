#include "daemon/shellhost/shell_restore.hpp"

#include <algorithm>
#include <sstream>

#include "client/brain_client.hpp"
#include "client/pipe_names.hpp"
#include "client/rest/rest.hpp"
#include "client/rest/rest_remote.hpp"
#include "client/shell/shell_instances.hpp"
#include "client/shell/shell_spawn.hpp"
#include "client/shell/shell_waker.hpp"
#include "platform/clock.hpp"
#include "platform/fs/fs.hpp"
#include "platform/proc/proc.hpp"
#include "platform/proc/process.hpp"
#include "platform/threads.hpp"
#include "proto/json_build.hpp"
#include "proto/json_codec.hpp"
#include "proto/oneline.hpp"
#include "runtime/launch/templates.hpp"
#include "store/perch/info_json.hpp"
#include "store/identity/peer_addrs.hpp"
#include "store/perch/perch.hpp"
#include "store/perch/shell_records.hpp"
#include "store/identity/node_key.hpp"
#include "wire/files/instance.hpp"

namespace qel::daemon::shellboot {

namespace pfs = platform::fs;
namespace proc = platform::proc;
using runtime::manifest::AdapterKind;
using namespace std::chrono_literals;

namespace {

void log(std::string_view text) { proto::oneline::emit(text); }

// 0 alive, 1 gone, 2 cannot tell; no recorded pid counts as gone.
std::uint8_t launch_liveness(const Path& dir) {
  auto lp = store::shellinfo::launch_pid(dir);
  if (!lp || lp->pid == 0) return 1;
  return proc::pid_liveness(true, lp->pid, lp->started_at.has_value(), lp->started_at.value_or(0));
}

// The machine's boot time in ms since the epoch, from /proc/stat.
std::optional<std::uint64_t> boot_time_ms() {
  auto text = platform::fs::read_file("/proc/stat");  // close-on-exec, unlike a stream
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("btime ")) continue;
    std::istringstream s(line.substr(6));
    std::uint64_t secs = 0;
    if (s >> secs) return secs * 1000;
  }
  return std::nullopt;
}

std::optional<std::string> adapter_dir(const Path& adapters_root, std::string_view adapter_name) {
  return client::shellhost::adapter_dir_of(adapters_root, adapter_name);
}

// Removes the finished wakers; the table's mutex is held by the caller.
void reap_finished(WakerTable& table) {
  for (auto it = table.entries.begin(); it != table.entries.end();) {
    if (it->second.done->load()) {
      if (it->second.thread.joinable()) it->second.thread.join();
      it = table.entries.erase(it);
    } else {
      ++it;
    }
  }
}

struct WakerJob {
  Path vunery;
  std::string owner, shell;
  std::vector<std::string> argv;
  WakerBackoff backoff;
  std::shared_ptr<std::atomic<bool>> stop, done;
  std::string adapter_name;
  runtime::manifest::Shell settings;
};

void waker_thread(WakerJob job) {
  const std::string subject = job.owner + "/" + job.shell;
  const Path dir = store::perch::shell_dir(job.vunery, job.owner, job.shell);
  std::uint32_t attempts = 0;
  auto finish = [&] { job.done->store(true); };
  while (!job.stop->load()) {
    platform::SpawnOptions o;
    o.program = job.argv[0];
    o.args.assign(job.argv.begin() + 1, job.argv.end());
    o.null_stdio = true;
    o.new_process_group = true;
    auto child = platform::spawn(o);
    if (!child) {
      log("WAKER_SPAWN_FAIL:" + subject + ": " + child.error().text + " (giving up)");
      (void)pfs::write_file(client::shellboot::waker_gaveup_path(dir), "");
      return finish();
    }
    client::shellboot::write_waker_record(dir, static_cast<std::uint32_t>(child->pid()));
    // Polled, so that a stop raised before the record was written still ends the watcher.
    std::optional<platform::ExitStatus> status;
    bool wait_failed = false;
    for (;;) {
      auto w = child->try_wait();
      if (!w) {
        wait_failed = true;
        break;
      }
      if (*w) {
        status = **w;
        break;
      }
      if (job.stop->load()) {
        client::shellhost::taskkill_tree(static_cast<std::uint32_t>(child->pid()));
        (void)child->wait();
        break;
      }
      std::this_thread::sleep_for(50ms);
    }
    (void)pfs::remove_file(client::shellboot::waker_pid_path(dir));
    if (job.stop->load()) return finish();
    if (!wait_failed && status && !status->signal && status->code == kWakeExitCode) {
      auto r = revive_shell(job.vunery, job.owner, job.shell, job.adapter_name, job.settings, system_wake_forward());
      if (r)
        log("SHELL_WAKE:" + subject + ": " + *r);
      else
        log("SHELL_WAKE_FAIL:" + subject + ": " + r.error());
      return finish();
    }
    ++attempts;
    if (attempts >= job.backoff.attempts) {
      log("WAKER_GAVE_UP:" + subject + ": " + std::to_string(attempts) +
          " consecutive crash-exits (cleared by the next relink/launch)");
      (void)pfs::write_file(client::shellboot::waker_gaveup_path(dir), "");
      return finish();
    }
    auto until = std::chrono::steady_clock::now() + waker_delay(job.backoff, attempts);
    while (!job.stop->load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
  }
  finish();
}

std::string self_node() { return store::identity::own_node_hex().value_or(""); }

bool is_node_hex(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

}  // namespace

std::chrono::milliseconds waker_delay(const WakerBackoff& b, std::uint32_t attempts) {
  const std::uint32_t shift = std::min<std::uint32_t>(attempts ? attempts - 1 : 0, 20);
  const auto base = static_cast<std::uint64_t>(std::max<std::int64_t>(b.base.count(), 0));
  std::uint64_t ms = base << shift;
  if (base != 0 && (ms >> shift) != base) ms = UINT64_MAX;  // saturating
  const auto ceiling = static_cast<std::uint64_t>(std::max<std::int64_t>(b.ceiling.count(), 0));
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(ms, ceiling)));
}

WakerTable::~WakerTable() {
  std::lock_guard g(mu);
  for (auto& [key, e] : entries) {
    e.stop->store(true);
    if (e.thread.joinable()) e.thread.join();
  }
}

WakeForward system_wake_forward() {
  WakeForward f;
  f.choose = [](std::string_view owner) -> std::optional<std::string> {
    const auto dir = store::perch::identity_dir() / "registry";
    std::vector<Path> files;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
      if (it->path().extension() == ".json") files.push_back(it->path());
    std::sort(files.begin(), files.end());
    const std::string self = self_node();
    std::optional<std::string> best;
    std::uint64_t best_at = 0;
    for (const auto& p : files) {
      auto text = pfs::read_file(p);
      if (!text) continue;
      auto doc = proto::json::parse_value(*text);
      if (!doc) continue;
      auto by_id = proto::json::member(*doc, "by_id");
      if (!by_id) continue;
      auto rows = proto::json::member(*by_id, owner);
      if (!rows) continue;
      for (const auto& item : proto::json::items(*rows)) {
        auto inst = proto::json::parse_record<wire::Instance>(proto::json::to_compact(item));
        if (!inst || inst->node == self || inst->status == wire::InstanceStatus::Offline) continue;
        const std::uint64_t at = inst->last_active_ms.value_or(0);
        if (!best || at > best_at) {
          best = inst->node;
          best_at = at;
        }
      }
    }
    return best;
  };
  f.forward = [](std::string_view owner, std::string_view node) -> std::pair<std::string, bool> {
    if (!is_node_hex(node)) return {"no dialable address for " + std::string(node), false};
    // The address book the network host keeps, else the bare key for discovery to find.
    const auto book = store::peer_addrs::load(store::perch::identity_dir() / "peer-addrs.json");
    const auto target = store::peer_addrs::dial_target(book, node);
    const std::uint64_t now = platform::clock::now_ms();
    auto brain = client::BrokerClient::connect(client::broker_socket_name(), now);
    if (!brain) return {"broker connect: " + brain.error().text, false};
    auto r = client::rest::forward_wake(*brain, target, owner, now);
    if (!r) return {"rest op: " + r.error().text, false};
    if (!*r) return {"refused or dropped (no reply)", false};
    if ((*r)->outcome == "edge") return {"woke (" + (*r)->detail + ")", true};
    if ((*r)->outcome == "no_edge") return {"already awake", true};
    return {(*r)->detail, false};
  };
  return f;
}

qel::Result<std::string, std::string> revive_shell(const Path& vunery, std::string_view owner, std::string_view shell,
                                                     std::string_view adapter_name,
                                                     const runtime::manifest::Shell& settings,
                                                     const WakeForward& remote) {
  const Path owner_dir = vunery / std::string(owner);
  if (pfs::is_regular_file_no_follow(owner_dir / "info.json")) {
    std::string note;
    if (auto state = client::rest::read_state(owner_dir)) {
      if (state->state == client::rest::RestState::Dormant) {
        note = "owner dormant (left in place); ";
      } else if (state->state == client::rest::RestState::Suspended) {
        auto woke = client::rest::transition(owner, client::rest::RestRequest::Wake, platform::clock::now_ms(), std::nullopt,
                                     std::nullopt);
        if (!woke) return std::unexpected("revive owner: " + woke.error().text);
        note = "revived owner; ";
      }
    }
    const Path dir = store::perch::shell_dir(vunery, owner, shell);
    if (auto lp = store::shellinfo::launch_pid(dir); lp && lp->pid != 0 && launch_liveness(dir) != 1)
      return note + "already relaunched pid=" + std::to_string(lp->pid) + " (online at bind)";
    auto pid = client::shellhost::spawn_shell_process(vunery, owner, shell, adapter_name,
                                              adapter_dir(store::perch::adapters_dir(), adapter_name), settings);
    if (!pid) return std::unexpected(pid.error());
    return note + "relaunched pid=" + std::to_string(*pid) + " (online at bind)";
  }
  auto node = remote.choose ? remote.choose(owner) : std::nullopt;
  if (!node)
    return std::unexpected("WAKE_NO_REACHABLE_INSTANCE:" + std::string(owner) +
                           ": no instance of the owner on any reachable node — a fresh-spawn-to-wake rides the "
                           "deferred instantiate-anywhere capability (the shell_wake_spawn_anywhere grant shape is its "
                           "seam)");
  auto [text, forwarded] = remote.forward(owner, *node);
  const std::string at = std::string(owner) + "@" + *node;
  if (forwarded)
    return "WAKE_FORWARDED:" + at + ": " + text + "; this shell stays offline here (cross-node shell link lands at D8c)";
  return std::unexpected("WAKE_FORWARD_FAIL:" + at + ": " + text);
}

std::optional<runtime::manifest::Shell> shell_settings(const std::vector<runtime::adapters::LoadedAdapter>& loaded,
                                                       const Path&, std::string_view adapter_name) {
  auto m = runtime::adapters::select_adapter_spec(loaded, adapter_name);
  if (!m || m->adapter.kind != AdapterKind::Shell || !m->shell) return std::nullopt;
  return *m->shell;
}

void stop_waker(WakerTable& table, const Path& vunery, std::string_view owner, std::string_view shell) {
  std::optional<WakerEntry> e;
  {
    std::lock_guard g(table.mu);
    auto it = table.entries.find({std::string(owner), std::string(shell)});
    if (it == table.entries.end()) return;
    e.emplace(std::move(it->second));
    table.entries.erase(it);
  }
  e->stop->store(true);
  client::shellboot::kill_recorded_waker(store::perch::shell_dir(vunery, owner, shell));
  if (e->thread.joinable()) e->thread.join();
}

void waker_pass(const Path& vunery, const std::vector<runtime::adapters::LoadedAdapter>& loaded, const Path& adapters_root,
                WakerTable& table, const WakerBackoff& backoff) {
  const auto owners = store::perch::list_endpoint_names(vunery);
  // 1. Records that say online over a gone process.
  for (const auto& owner : owners)
    for (auto& [shell, info] : store::shellinfo::list_shells(vunery, owner)) {
      if (info.status != store::shellinfo::kOnline) continue;
      const auto dir = store::perch::shell_dir(vunery, owner, shell);
      auto eff = store::shellinfo::effective_status(dir, info);
      if (eff == store::shellinfo::kOnline) continue;
      auto healed = info;
      healed.status = eff;
      if (store::shellinfo::write_info(dir, healed))
        log("SHELL_RECORD_HEALED:" + owner + "/" + shell + ": online -> " + eff);
    }
  // 2. Wakers whose shell is no longer offline.
  std::vector<std::pair<std::string, std::string>> keys;
  {
    std::lock_guard g(table.mu);
    reap_finished(table);
    for (auto& [k, e] : table.entries) keys.push_back(k);
  }
  for (const auto& [owner, shell] : keys) {
    auto info = store::shellinfo::read_info(store::perch::shell_dir(vunery, owner, shell));
    if (!info || info->status != store::shellinfo::kOffline) stop_waker(table, vunery, owner, shell);
  }
  // 3. Wakers for the offline shells that qualify.
  const auto boot_ms = boot_time_ms();
  for (const auto& owner : owners)
    for (auto& [shell, info] : store::shellinfo::list_shells(vunery, owner)) {
      {
        std::lock_guard g(table.mu);
        reap_finished(table);
        if (table.entries.contains({owner, shell})) continue;
      }
      auto settings = shell_settings(loaded, adapters_root, info.adapter_name);
      if (!settings || info.status != store::shellinfo::kOffline) continue;
      const auto dir = store::perch::shell_dir(vunery, owner, shell);
      if (launch_liveness(dir) != 1) continue;
      if (!settings->persistent && store::shellinfo::pid_is_stale(dir)) {
        auto launch = store::shellinfo::read_launch(dir);
        // A shell that ended during this boot of the machine stays down.
        if (!launch || !boot_ms || !(launch->launched_ms + 10000 < *boot_ms)) continue;
      }
      if (!settings->wake_command || pfs::exists_no_follow(client::shellboot::waker_gaveup_path(dir))) continue;

      client::shellboot::kill_recorded_waker(dir);
      auto adir = adapter_dir(adapters_root, info.adapter_name);
      runtime::TemplateValues keys{{"id", shell},
                                   {"adapter_name", info.adapter_name},
                                   {"link_token", client::shellhost::mint_link_token()}};
      if (adir) keys["adapter_dir"] = *adir;
      auto argv = runtime::expand_command_template(*settings->wake_command, keys);
      std::optional<std::string> bad;
      if (!argv)
        bad = argv.error().text();
      else if (argv->empty())
        bad = "empty wake_command";
      if (bad) {
        log("WAKER_TEMPLATE:" + owner + "/" + shell + ": " + *bad);
        continue;
      }
      if (adir) (*argv)[0] = runtime::resolve_program_path((*argv)[0], *adir);
      WakerJob job{vunery,  owner, shell, std::move(*argv), backoff, std::make_shared<std::atomic<bool>>(false),
                   std::make_shared<std::atomic<bool>>(false), info.adapter_name, *settings};
      WakerEntry entry{{}, job.stop, job.done};
      try {
        entry.thread = std::thread(waker_thread, std::move(job));
      } catch (const std::system_error& e) {
        log("WAKER_SPAWN_FAIL:" + owner + "/" + shell + ": no waker thread: " + e.what() + " (next pass retries)");
        continue;
      }
      std::lock_guard g(table.mu);
      table.entries.emplace(std::pair{owner, shell}, std::move(entry));
    }
}

std::vector<std::string> owners_come_online(std::map<std::string, bool>& liveness, const Path& vunery) {
  std::vector<std::string> came;
  std::map<std::string, bool> now;
  for (const auto& name : store::perch::list_endpoint_names(vunery)) {
    const bool live = store::info_json::is_live(store::perch::endpoint_dir_in(vunery, name));
    auto before = liveness.find(name);
    if (live && (before == liveness.end() || !before->second)) came.push_back(name);
    now[name] = live;
  }
  liveness = std::move(now);
  return came;
}

void restore_at_boot(const Path& vunery, const std::vector<runtime::adapters::LoadedAdapter>& loaded,
                     const Path& adapters_root, std::string_view owner_v, WakerTable* table) {
  const std::string owner(owner_v);
  if (!store::info_json::is_live(store::perch::endpoint_dir_in(vunery, owner))) return;
  const std::string ok_tag = table ? "SHELL_OWNER_ONLINE_RESTORED" : "SHELL_BOOT_RESTORED";
  const std::string fail_tag = table ? "SHELL_OWNER_ONLINE_RESTORE_FAIL" : "SHELL_BOOT_RESTORE_FAIL";
  for (auto& [shell, info] : store::shellinfo::list_shells(vunery, owner)) {
    auto settings = shell_settings(loaded, adapters_root, info.adapter_name);
    if (!settings || !settings->persistent) continue;
    const auto dir = store::perch::shell_dir(vunery, owner, shell);
    if (store::shellinfo::is_online(dir, info) || launch_liveness(dir) != 1) continue;
    if (table) stop_waker(*table, vunery, owner, shell);
    auto pid = client::shellhost::spawn_shell_process(vunery, owner, shell, info.adapter_name,
                                              adapter_dir(adapters_root, info.adapter_name), *settings);
    // Written as they are: a spawn error's own line breaks stay.
    if (pid)
      proto::oneline::write_stderr(ok_tag + ":" + owner + "/" + shell + "\n");
    else
      proto::oneline::write_stderr(fail_tag + ":" + owner + "/" + shell + ": " + pid.error() + "\n");
  }
}

void boot_pass(const Path& vunery, const std::vector<runtime::adapters::LoadedAdapter>& loaded, const Path& adapters_root) {
  for (const auto& owner : store::perch::list_endpoint_names(vunery))
    restore_at_boot(vunery, loaded, adapters_root, owner, nullptr);
}

void owner_online_pass(const Path& vunery, const std::vector<runtime::adapters::LoadedAdapter>& loaded,
                       const Path& adapters_root, std::map<std::string, bool>& liveness, WakerTable& table) {
  for (const auto& owner : owners_come_online(liveness, vunery))
    restore_at_boot(vunery, loaded, adapters_root, owner, &table);
}

void restore_loop(std::stop_token stop, std::chrono::milliseconds period) {
  std::map<std::string, bool> liveness;
  WakerTable table;
  const WakerBackoff backoff;
  auto vunery = store::perch::vunery_dir();
  auto adapters_root = store::perch::adapters_dir();
  auto loaded = runtime::adapters::load_all_adapters(adapters_root);
  (void)owners_come_online(liveness, vunery);
  boot_pass(vunery, loaded, adapters_root);
  while (!stop.stop_requested()) {
    vunery = store::perch::vunery_dir();
    adapters_root = store::perch::adapters_dir();
    loaded = runtime::adapters::load_all_adapters(adapters_root);
    owner_online_pass(vunery, loaded, adapters_root, liveness, table);
    waker_pass(vunery, loaded, adapters_root, table, backoff);
    (void)platform::threads::nap(stop, period);
  }
}

}  // namespace qel::daemon::shellboot
