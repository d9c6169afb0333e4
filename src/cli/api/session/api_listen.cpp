#include "cli/api/session/api_listen.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "cli/api/session/api_auth.hpp"
#include "cli/api/session/api_bound.hpp"
#include "cli/api/session/api_bringup.hpp"
#include "cli/route/daemon_ensure.hpp"
#include "cli/api/api_relay.hpp"
#include "cli/api/session/api_seed.hpp"
#include "cli/commands/endpoint/cmd_endpoint_helpers.hpp"
#include "cli/core/output.hpp"
#include "client/brain_client.hpp"
#include "client/brain_requests.hpp"
#include "client/pipe_names.hpp"
#include "client/seed_pipe.hpp"
#include "platform/result.hpp"
#include "proto/oneline.hpp"
#include "runtime/launch/shell_adapters.hpp"
#include "runtime/registry/active.hpp"
#include "live/link.hpp"
#include "platform/clock.hpp"
#include "platform/proc/proc.hpp"
#include "platform/threads.hpp"
#include "proto/addr.hpp"
#include "store/perch/info_json.hpp"
#include "store/perch/perch.hpp"

namespace qel::cli::api {

namespace {


// The anchor is the process it was when the watch began, not a later one that reuses its id.
void orphan_watch(const std::string& id, std::uint32_t anchor, std::optional<platform::proc::FileTime> born,
                  const std::stop_token& stop) {
  while (platform::threads::nap(stop, std::chrono::seconds(2))) {
    if (platform::proc::recorded_process_runs(anchor, born)) continue;
    proto::oneline::emit("LISTEN_ORPHAN_EXIT:" + id + ": parent pid " + std::to_string(anchor) +
                 " is gone — exiting the orphaned listener so the perch flips OFFLINE (its recorded pid dies) and "
                         "dead-owner rebind unblocks");
    flush_standard_streams();
    std::_Exit(3);
  }
}

void spawn_orphan_watch(platform::threads::Crew& crew, std::string_view id, std::uint32_t anchor) {
  const auto born = platform::proc::creation_time(anchor);
  auto watch = [id = std::string(id), anchor, born](std::stop_token stop) { orphan_watch(id, anchor, born, stop); };
  if (!crew.start("", std::move(watch))) {
    proto::oneline::emit("internal failure: cannot start the orphan watch");
    std::_Exit(101);
  }
}

}  // namespace

std::optional<std::string> engine_room_hosted_probe(std::string_view id) {
  auto refusal = reserved_name_error(id);
  if (!refusal) return std::nullopt;
  auto brain = client::BrokerClient::connect(client::broker_socket_name(), platform::clock::now_ms());
  if (!brain) {
    proto::oneline::emit("ER_HOSTED_PROBE:unreachable");
    return refusal;
  }
  auto list = client::list_sessions(*brain);
  if (!list) {
    proto::oneline::emit("ER_HOSTED_PROBE:query-failed err=" + list.error().text);
    return refusal;
  }
  for (const auto& s : list->sessions)
    if (s.endpoint == id) return std::nullopt;
  for (const auto& n : list->bringing_up)
    if (n == id) return std::nullopt;
  proto::oneline::emit("ER_HOSTED_PROBE:no-row sessions=" + std::to_string(list->sessions.size()) +
                 " inflight=" + std::to_string(list->bringing_up.size()));
  return refusal;
}

qel::Result<std::string, std::string> adapter_for_parent_pid(std::uint32_t anchor) {
  // Only a harness adapter may be recorded as the harness: a shell or service adapter
  // that happens to share the parent's program name is not one.
  const auto root = store::perch::adapters_dir();
  auto hosted = runtime::resolve::resolve_harness_for_pid(root, anchor);
  if (hosted) return *hosted;
  if (hosted.error().kind == runtime::resolve::HarnessResolveError::Kind::NoImage)
    return std::unexpected(hosted.error().display());
  for (const auto& a : runtime::adapters::load_all_adapters(root))
    if (a.record.kind == runtime::manifest::AdapterKind::Harness &&
        runtime::resolve::normalize_binary_name(a.record.name) == runtime::resolve::normalize_binary_name(hosted.error().binary))
      return a.record.name;
  return std::unexpected(hosted.error().display());
}

int hold_perch(std::string_view id, std::uint32_t anchor, bool once, const runtime::manifest::Manifest* manifest) {
  const std::string sid(id);
  auto dir = store::perch::endpoint_dir(id);
  auto perch = live::bind_listen_perch(id, dir);
  if (!perch) {
    proto::oneline::emit("LISTEN_FAIL:" + sid + ": " + perch.error());
    return 1;
  }
  auto* link = &perch->listener;
  if (manifest && manifest->session.psyche_init) {
    auto rec = store::info_json::read(dir);
    if (rec && rec->state == "live_agent") {
      if (auto r = store::info_json::set_status(dir, "online"); !r)
        proto::oneline::emit("LIVE_ONLINE_FAIL:" + sid + ": " + r.error().text);
    } else {
      proto::oneline::emit("LISTEN_ONLINE_REFUSED:" + sid +
                     ": live-capable manifest but persisted state is not live_agent — no online stamp");
    }
  }
  proto::oneline::emit("READY:" + sid);
  on_session_bound(id, manifest);
  if (once) {
    relay_drain_backlog(dir, id);
    relay_once(*link, id);
    return 0;
  }
  // The watch ends with the hold.
  platform::threads::Crew watch;
  spawn_orphan_watch(watch, id, anchor);
  static const std::atomic<bool> never{false};
  relay_loop(*link, never, id);
  return 0;
}

bool bindable_id(std::string_view id_v) {
  const std::string id(id_v);
  if (auto invalid = invalid_id_line(id)) {
    proto::oneline::emit(*invalid);
    return false;
  }
  if (auto r = engine_room_hosted_probe(id)) {
    proto::oneline::emit("RESERVED_ID:" + id + ": " + *r);
    return false;
  }
  return true;
}

int listen(const ListenArgs& a) {
  const std::string& id = a.id;
  if (!bindable_id(id)) return 1;
  std::uint32_t anchor = 0;
  if (a.parent_pid) anchor = *a.parent_pid;
  else {
    pid_t pp = ::getppid();
    if (pp <= 1) {
      proto::oneline::emit("NO_PARENT_PID: could not resolve the parent pid anchor");
      return 1;
    }
    anchor = static_cast<std::uint32_t>(pp);
  }
  std::string spec;
  if (a.adapter_spec) spec = *a.adapter_spec;
  else {
    auto r = adapter_for_parent_pid(anchor);
    if (!r) {
      proto::oneline::emit("ADAPTER_UNRESOLVED:" + id + ": " + r.error());
      return 1;
    }
    spec = *r;
  }
  std::optional<runtime::manifest::Manifest> loaded;
  const runtime::manifest::Manifest* manifest = a.manifest;
  if (!manifest && !spec.empty()) {
    if (auto r = runtime::adapters::resolve_adapter_spec(store::perch::adapters_dir(), spec)) {
      loaded = std::move(r->manifest);
      manifest = &*loaded;
    }
  }

  auto bring_up = [&](std::string session, std::uint32_t pid, std::optional<std::string> cwd) {
    BringUp in;
    in.id = id;
    in.session_id = std::move(session);
    in.anchor = pid;
    if (!spec.empty()) in.adapter_spec = spec;
    in.subnet = a.subnet;
    in.endpoint_type = "live_agent";
    in.role = BindRole::Listen;
    in.cwd = std::move(cwd);
    return bring_up_endpoint(in);
  };

  BindOutcome outcome;
  if (auto d = ensure_daemon(); !d) {
    outcome = BindOutcome::io_from("daemon unavailable: " + d.error());
  } else {
    const std::string pipe = client::seed_socket_name();
    auto taken = client::seedmap::take_seed(pipe, anchor);
    if (!taken) outcome = BindOutcome::io_from(taken.error().text);
    else if (!*taken) outcome = {bind::NoSeed{anchor}};
    else {
      auto& s = **taken;
      if (s.session_id.empty()) outcome = {bind::EmptySession{}};
      else if (!platform::proc::can_open(s.parent_pid)) outcome = {bind::StaleSeed{s.parent_pid}};
      else {
        outcome = bring_up(s.session_id, s.parent_pid, s.cwd);
        if (!outcome.bound()) {
          // A refused bind leaves the seed for a corrected retry.
          if (auto r = client::seedmap::put_seed(pipe, s); !r)
            proto::oneline::emit("SEED_RESTORE_FAIL:" + std::to_string(anchor) + ": " + r.error().text);
        }
      }
    }
    if (std::holds_alternative<bind::NoSeed>(outcome.v) && a.session_id && !a.session_id->empty()) {
      if (!platform::proc::can_open(anchor)) outcome = {bind::StaleSeed{anchor}};
      else {
        outcome = bring_up(*a.session_id, anchor, seed_cwd());
        if (outcome.bound()) proto::oneline::emit("SID_BIND:" + id + ": no live seed — bound from --session-id");
      }
    }
  }
  const auto* bound = outcome.bound();
  if (!bound) {
    outcome.report();
    return 1;
  }
  proto::oneline::emit(bound_line(id));
  return hold_perch(id, anchor, a.once, manifest);
}

}  // namespace qel::cli::api
