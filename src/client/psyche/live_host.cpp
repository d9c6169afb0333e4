#include "client/psyche/live_host.hpp"

#include <set>
#include <thread>

#include "runtime/registry/registry.hpp"
#include "store/home/info_json.hpp"
#include "store/home/perch.hpp"

namespace qel::daemon::psyche {

namespace {

namespace reg = runtime::registry;

std::string adapter_dir_of(const std::filesystem::path& root, const reg::LoadedAdapter& a) {
  if (a.record.mode == reg::RecordMode::Pointer) return a.record.source_dir;
  return (root / a.record.name).string();
}

}  // namespace

void PsycheLiveHost::reconcile() {
  const auto vunery = store::perch::vunery_dir();
  const auto adapters = store::perch::adapters_dir();
  std::set<std::string> wanted;
  for (const auto& name : store::perch::list_endpoint_names(vunery)) {
    const auto dir = store::perch::endpoint_dir(name);
    if (!store::info_json::is_live(dir)) continue;
    auto rec = store::info_json::read(dir);
    if (!rec || !rec->adapter || rec->adapter->empty()) continue;
    auto it = pulses_.find(name);
    if (it != pulses_.end() && it->second.session_id == rec->session_id) {
      wanted.insert(name);
      continue;
    }
    auto loaded = reg::resolve_adapter_spec(adapters, *rec->adapter);
    if (!loaded) continue;
    auto session = PsycheSession::create(loaded->manifest, name, daemon_config::load(), adapter_dir_of(adapters, *loaded));
    if (!session) continue;
    wanted.insert(name);
    if (it != pulses_.end()) pulses_.erase(it);  // rebound: the old pulse stops first
    auto parent = rec->session_id.empty() ? std::nullopt : std::optional<std::string>(rec->session_id);
    pulses_[name] = Running{rec->session_id, std::make_unique<deadline::PulseHandle>(
                                                 deadline::start_pulse(std::move(*session), parent, update_restart_))};
  }
  for (auto it = pulses_.begin(); it != pulses_.end();) {
    if (wanted.count(it->first)) ++it;
    else it = pulses_.erase(it);
  }
}

void run_live_host(std::stop_token stop, bool update_restart) {
  PsycheLiveHost host(update_restart);
  while (!stop.stop_requested()) {
    host.reconcile();
    for (int i = 0; i < 10 && !stop.stop_requested(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace qel::daemon::psyche
