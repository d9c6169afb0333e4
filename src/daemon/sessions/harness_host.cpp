#include "daemon/sessions/harness_host.hpp"

#include <unistd.h>

#include "client/daemon_config.hpp"
#include "client/rest/rest.hpp"
#include "platform/clock.hpp"
#include "store/perch/custody.hpp"
#include "store/perch/info_json.hpp"
#include "runtime/launch/shell_adapters.hpp"
#include "crypto/random.hpp"
#include "store/context/engine_room.hpp"
#include "store/perch/perch.hpp"
#include "platform/host.hpp"
#include "proto/oneline.hpp"

#include <thread>

namespace qel::daemon::harnesshost {

using runtime::manifest::AdapterKind;

void autostart_entries(const std::vector<AutostartEntry>& entries, const AutostartLaunch& launch,
                       std::chrono::milliseconds pause) {
  if (entries.empty()) return;
  const auto adapters_root = store::perch::adapters_dir();
  const auto node = platform::host::machine_label();
  for (const auto& e : entries) {
    if (auto reserved = store::engine_room::reserved_name_error(e.id)) {
      proto::oneline::emit("ENDPOINT_AUTOSTART_SKIP:" + e.id + ": " + *reserved +
                           " Remove this startup default (`qel endpoint auto-start <id> --off`) — it was written "
                           "before the reserved id was enforced.");
      continue;
    }
    auto loaded = runtime::adapters::resolve_adapter_spec(adapters_root, e.adapter);
    if (!loaded) {
      proto::oneline::emit("ENDPOINT_AUTOSTART_SKIP:" + e.id + ": saved adapter '" + e.adapter + "' unresolvable (" +
                           loaded.error().text + ") — set it again with `qel endpoint auto-start <id>`");
      continue;
    }
    if (loaded->manifest.adapter.kind != AdapterKind::Harness) {
      proto::oneline::emit("ENDPOINT_AUTOSTART_SKIP:" + e.id + ": saved adapter '" + e.adapter +
                           "' is not a harness adapter — set it again with `qel endpoint auto-start <id>`");
      continue;
    }
    std::optional<std::string> adapter_dir;
    if (!loaded->dir().empty()) adapter_dir = loaded->dir();
    const std::string session = crypto::random::fresh_hex_token();
    std::string last_error;
    bool started = false;
    for (int attempt = 0; attempt < 3 && !started; ++attempt) {
      if (attempt) std::this_thread::sleep_for(pause);
      auto r = launch(e.id, e.adapter, session, loaded->manifest, e.cwd, adapter_dir, node);
      if (r) {
        proto::oneline::emit("ENDPOINT_AUTOSTART:" + e.id + " adapter=" + e.adapter + " session=" + session +
                             " pid=" + (r->pid ? std::to_string(*r->pid) : std::string("-")) + " (startup default)");
        started = true;
      } else {
        last_error = r.error();
      }
    }
    if (!started)
      proto::oneline::emit("ENDPOINT_AUTOSTART_FAIL:" + e.id + ": " + last_error +
                           " — continuing (a saved default never blocks daemon start or other replays)");
  }
}

std::vector<AutostartEntry> startup_entries() {
  std::vector<AutostartEntry> entries;
  for (const auto& s : client::daemon_config::load().startup_endpoints) entries.push_back({s.id, s.adapter, s.cwd});
  return entries;
}

void autostart_endpoints(std::string_view broker_pipe, const std::vector<AutostartEntry>& entries) {
  const std::string pipe(broker_pipe);
  autostart_entries(
      entries,
      [&](const std::string& id, const std::string& adapter, const std::string& session,
          const runtime::manifest::Manifest& manifest, const std::optional<std::string>& cwd,
          const std::optional<std::string>& adapter_dir, const std::optional<std::string>& node) {
        // A session the daemon brings up is awake, and held from before its launch to
        // its harness, so the brain's wake pass does not take it for one still to resume.
        const auto dir = store::perch::endpoint_dir(id);
        bool claimed = false;
        {
          auto locked = store::info_json::lock(dir);
          if (locked && !store::custody::check_resume_custody(dir).first)
            claimed = store::custody::claim_resume_custody(dir, static_cast<std::uint32_t>(::getpid())).has_value();
        }
        auto r = client::harnesshost::launch_harness_session(pipe, id, adapter, session, manifest, cwd, false,
                                                             adapter_dir, node);
        if (claimed) {
          if (r && r->pid)
            (void)store::custody::claim_resume_custody(dir, *r->pid);
          else
            (void)store::custody::release_resume_custody(dir);
        }
        if (r) (void)client::rest::wake_brought_up(id, platform::clock::now_ms());
        return r;
      },
      std::chrono::milliseconds(750));
}

}  // namespace qel::daemon::harnesshost
