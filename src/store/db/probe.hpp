// Stage probes: a per-thread diagnostic trace of how long each stage of a blocking
// operation took and how it ended. Off unless the thread switched tracing on; then a
// probe costs one thread-local read and writes nothing.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace qel::store::registry {

class StageProbe {
 public:
  StageProbe(const char* stage, const char* budget);
  StageProbe(StageProbe&& other) noexcept;
  StageProbe& operator=(StageProbe&&) = delete;
  StageProbe(const StageProbe&) = delete;
  StageProbe& operator=(const StageProbe&) = delete;
  // Discarding an uncompleted probe writes the unwound line.
  ~StageProbe();

  // Writes one trace line for the probe; nothing when the probe is not traced.
  void line(std::string_view message) const;
  // Marks the probe completed and writes its final line.
  void end(std::string_view message);

  bool traced() const { return start_.has_value(); }
  bool completed() const { return completed_; }

 private:
  std::optional<std::chrono::steady_clock::time_point> start_;
  const char* stage_;
  const char* budget_;
  bool completed_ = false;
};

// Opens a probe and writes its "outcome=started producer=entered" line.
StageProbe probe_begin(const char* stage, const char* budget);
void probe_line(const StageProbe& probe, std::string_view message);
void probe_end(StageProbe& probe, std::string_view message);
// Discards the probe now (the destructor does the same).
void probe_drop(StageProbe&& probe);

// This thread's tracing flag.
bool swap_probe_tracing(bool on);
bool probe_tracing();
void set_probe_tracing(bool saved);

// Restores the thread's previous flag on every path out of a scope.
class ScopedProbeTracing {
 public:
  explicit ScopedProbeTracing(bool on) : saved_(swap_probe_tracing(on)) {}
  ~ScopedProbeTracing() { set_probe_tracing(saved_); }
  ScopedProbeTracing(const ScopedProbeTracing&) = delete;
  ScopedProbeTracing& operator=(const ScopedProbeTracing&) = delete;

 private:
  bool saved_;
};

// Outcome messages of a completed step: "outcome=Ok(())" or "outcome=Err(<text>)".
std::string outcome_ok();
std::string outcome_err(std::string_view diagnostic);

// "ThreadId(N)": a process-unique positive number per thread, given on first use.
std::string thread_identity();

}  // namespace qel::store::registry
