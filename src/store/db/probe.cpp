/*
 * Times the stages of blocking work and emits a text line at each event of a traced stage. A probe
 * takes the thread's tracing flag once, when built, and holds a start time only if it was on;
 * every later line depends on that start time. Completion is kept apart from tracing, so
 * destruction can tell a stage that ended from one abandoned midway.
 */
#include "store/db/probe.hpp"

#include <atomic>
#include <cstdint>

#include <unistd.h>

#include "proto/oneline.hpp"

namespace qel::store::registry {

namespace {

thread_local bool t_tracing = false;

std::uint64_t thread_number() {
  static std::atomic<std::uint64_t> next{1};
  // Relaxed order is enough, since only the uniqueness of the number matters. The first thread to
  // ask gets 1, whichever thread started first.
  thread_local std::uint64_t mine = next.fetch_add(1, std::memory_order_relaxed);
  return mine;
}

}  // namespace

std::string thread_identity() { return "ThreadId(" + std::to_string(thread_number()) + ")"; }

StageProbe::StageProbe(const char* stage, const char* budget) : stage_(stage), budget_(budget) {
  // Switching the flag later neither silences a probe already started nor wakes one built while it
  // was off.
  if (t_tracing) start_ = std::chrono::steady_clock::now();
}

StageProbe::StageProbe(StageProbe&& other) noexcept
    : start_(other.start_), stage_(other.stage_), budget_(other.budget_), completed_(other.completed_) {
  other.start_.reset();  // the moved-from shell stays silent
  other.completed_ = true;
}

StageProbe::~StageProbe() {
  if (!completed_) line("outcome=unwound producer=completion_not_observed");
}

void StageProbe::line(std::string_view message) const {
  if (!start_) return;
  auto elapsed = std::chrono::steady_clock::now() - *start_;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  std::string text = "ROSTER_WAIT pid=";
  text += std::to_string(::getpid());
  text += " thread=";
  text += thread_identity();
  text += " stage=";
  text += stage_;
  text += " elapsed_ms=";
  // Whole milliseconds, cut rather than rounded: 1999 microseconds prints 1.
  text += std::to_string(ms < 0 ? 0 : ms);
  text += " budget=";
  text += budget_;
  text += ' ';
  text += message;
  proto::oneline::emit(text);
}

void StageProbe::end(std::string_view message) {
  // Set before writing, so an exception from the write does not add an unwound line.
  completed_ = true;
  line(message);
}

StageProbe probe_begin(const char* stage, const char* budget) {
  StageProbe p(stage, budget);
  p.line("outcome=started producer=entered");
  return p;
}

void probe_line(const StageProbe& probe, std::string_view message) { probe.line(message); }

void probe_end(StageProbe& probe, std::string_view message) { probe.end(message); }

void probe_drop(StageProbe&& probe) {
  // Taking over the state makes the unwound line appear on return from here, not when the caller's
  // object dies.
  StageProbe gone(std::move(probe));
  (void)gone;
}

bool swap_probe_tracing(bool on) {
  bool prev = t_tracing;
  t_tracing = on;
  return prev;
}

bool probe_tracing() { return t_tracing; }

void set_probe_tracing(bool saved) { t_tracing = saved; }

std::string outcome_ok() { return "outcome=Ok(())"; }

std::string outcome_err(std::string_view diagnostic) {
  std::string s = "outcome=Err(";
  s += diagnostic;
  s += ')';
  return s;
}

}  // namespace qel::store::registry
