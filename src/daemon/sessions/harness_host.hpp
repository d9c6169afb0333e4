// Harness sessions the daemon brings up by itself: the startup endpoints daemon.json
// names, replayed once when the broker is up.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/harness_launch.hpp"
#include "platform/result.hpp"

namespace qel::daemon::harnesshost {

// The same over a given list, launching through `launch`, waiting `pause` between
// attempts.
using AutostartLaunch = std::function<qel::Result<client::harnesshost::HarnessLaunch, std::string>(
    const std::string& id, const std::string& adapter, const std::string& session_id,
    const runtime::manifest::Manifest& manifest, const std::optional<std::string>& cwd,
    const std::optional<std::string>& adapter_dir, const std::optional<std::string>& node)>;
struct AutostartEntry {
  std::string id;
  std::string adapter;
  std::optional<std::string> cwd;
};
void autostart_entries(const std::vector<AutostartEntry>& entries, const AutostartLaunch& launch,
                       std::chrono::milliseconds pause);
// daemon.json's startup endpoints as they stand now.
std::vector<AutostartEntry> startup_entries();
// Replays the startup endpoints once, one after the other, each launched with up to
// three attempts 750 ms apart; one verdict line per endpoint on standard error. A
// saved default never stops the daemon or the other replays.
void autostart_endpoints(std::string_view broker_pipe, const std::vector<AutostartEntry>& entries);

}  // namespace qel::daemon::harnesshost
