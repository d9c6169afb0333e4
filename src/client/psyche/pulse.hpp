// The pulse of a psyche-hosting endpoint: a loop on a fixed grid of deadlines that
// keeps the rest state current, sweeps the drop files, and when due fires a psyche
// turn and an echo commune, counting their outcomes against the strike budgets.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/psyche/psyche_session.hpp"
#include "live/drop.hpp"

namespace qel::client::deadline {

struct DeadlineAnchor {
  std::uint64_t anchor_ms = 0;
  std::uint64_t interval_ms = 0;
  bool operator==(const DeadlineAnchor&) const = default;
  // Keeps the stored grid only across an update restart; writes the file back.
  static qel::Result<DeadlineAnchor, std::string> load_or_reset(const std::string& name, std::uint64_t interval_ms,
                                                                bool update_restart, std::uint64_t now_ms);
};

inline constexpr std::uint64_t kDefaultIntervalMs = 5000;

std::filesystem::path anchor_path(const std::string& name);
// The first grid point at or after `at` (saturating).
std::uint64_t grid_at_or_after(std::uint64_t anchor, std::uint64_t interval, std::uint64_t at);

// Runs until `stop` is set; the turn in progress is never interrupted.
void run_pulse(psyche::PsycheSession session, std::optional<std::string> parent_session_id,
               std::shared_ptr<std::atomic<bool>> stop, bool update_restart);

}  // namespace qel::client::deadline

namespace qel::client::psyche {

struct PulseReport {
  live::TurnOutcome turn;
  live::TurnOutcome ingest;
  std::vector<live::DropSweepEntry> entries;
  std::optional<std::chrono::nanoseconds> wake_hint;
};

// What becomes of a fired turn's replies; empty: they are dropped.
using TurnReplySink = std::function<void(const std::string& endpoint, const std::vector<live::TurnReply>&)>;
void set_turn_reply_sink(TurnReplySink sink);

PulseReport run_pulse_turn(const PsycheSession& s, const std::optional<std::string>& parent_session_id);

}  // namespace qel::client::psyche

namespace qel::client::deadline {

// A running pulse thread and its stop flag; stopping joins it.
class PulseHandle {
 public:
  PulseHandle(std::thread t, std::shared_ptr<std::atomic<bool>> stop) : thread_(std::move(t)), stop_(std::move(stop)) {}
  PulseHandle(PulseHandle&&) noexcept = default;
  ~PulseHandle() { stop(); }
  void stop() {
    if (stop_) stop_->store(true);
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
  std::shared_ptr<std::atomic<bool>> stop_;
};

// Sweeps a stale sign-off, then runs the session's pulse on a thread of its own.
PulseHandle start_pulse(psyche::PsycheSession session, std::optional<std::string> parent_session_id,
                        bool update_restart);

}  // namespace qel::client::deadline
