// Keeping shells up while nobody asks: the brain's restore thread relaunches the
// persistent shells of live owners at its start and of owners that come online, heals
// shell records that say online over a gone process, and runs a waker (the adapter's
// `wake_command` watcher) for each offline shell that declares one, reviving the
// shell when the watcher exits with code 86.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/result.hpp"
#include "runtime/launch/shell_adapters.hpp"
#include "runtime/manifest/manifest.hpp"

namespace qel::daemon::shellboot {

using Path = std::filesystem::path;

// The watcher's exit code that asks for a revival.
inline constexpr std::uint32_t kWakeExitCode = 86;

struct WakerBackoff {
  std::chrono::milliseconds base{1000};
  std::chrono::milliseconds ceiling{60000};
  std::uint32_t attempts = 6;
};

// The sleep before the next run after `attempts` crashes in a row (1, 2, 4, ... capped).
std::chrono::milliseconds waker_delay(const WakerBackoff& b, std::uint32_t attempts);

struct WakerEntry {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<std::atomic<bool>> done;
};

// The running wakers, keyed by (owner, shell); the mutex is held only for the map.
struct WakerTable {
  std::mutex mu;
  std::map<std::pair<std::string, std::string>, WakerEntry> entries;
  ~WakerTable();
};

// A wake for an owner that lives on another node: the chosen node, and the forward's
// outcome (its text, and whether it was forwarded).
struct WakeForward {
  std::function<std::optional<std::string>(std::string_view owner)> choose;
  std::function<std::pair<std::string, bool>(std::string_view owner, std::string_view node)> forward;
};
// The registry rows of this state home and this build's cross-node wake.
WakeForward system_wake_forward();

// The revival of a shell whose watcher signalled: the owner woken as far as needed
// and the shell relaunched here, or the wake forwarded to the owner's node.
qel::Result<std::string, std::string> revive_shell(const Path& vunery, std::string_view owner, std::string_view shell,
                                                     std::string_view adapter_name,
                                                     const runtime::manifest::Shell& settings,
                                                     const WakeForward& remote);

// The adapter's [shell] table for a record's adapter name, among the loaded adapters.
std::optional<runtime::manifest::Shell> shell_settings(const std::vector<runtime::adapters::LoadedAdapter>& loaded,
                                                       const Path& adapters_root, std::string_view adapter_name);

void waker_pass(const Path& vunery, const std::vector<runtime::adapters::LoadedAdapter>& loaded, const Path& adapters_root,
                WakerTable& table, const WakerBackoff& backoff);
void stop_waker(WakerTable& table, const Path& vunery, std::string_view owner, std::string_view shell);

// Endpoints live now that were not at the previous scan; the map becomes this scan's.
std::vector<std::string> owners_come_online(std::map<std::string, bool>& liveness, const Path& vunery);

// In boot mode (no table) or owner-online mode (the table given).
void restore_at_boot(const Path& vunery, const std::vector<runtime::adapters::LoadedAdapter>& loaded,
                     const Path& adapters_root, std::string_view owner, WakerTable* table);
void boot_pass(const Path& vunery, const std::vector<runtime::adapters::LoadedAdapter>& loaded, const Path& adapters_root);
void owner_online_pass(const Path& vunery, const std::vector<runtime::adapters::LoadedAdapter>& loaded,
                       const Path& adapters_root, std::map<std::string, bool>& liveness, WakerTable& table);

// The restore thread's body: the boot pass, then every `period` the owner-online and
// waker passes, until a stop is asked.
void restore_loop(std::stop_token stop, std::chrono::milliseconds period = std::chrono::milliseconds(5000));

}  // namespace qel::daemon::shellboot
