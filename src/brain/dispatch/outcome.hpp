// What serving one inbound stream came to, and what the dispatch worker does with a
// stream next: the per-stream entry, the shared breaker that pauses polling while peers
// report a busy subscriber, and the event lines both write.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace qel::brain {

struct Served {
  std::string text;
  // The row was gone before anything was served: it proves nothing about the peers, so
  // it leaves the breaker as it is.
  bool before_serving = false;
  // Its records were acted on, then the stream was cut: what they did stands, and the
  // worker says so beside the cut's own line.
  bool cut_after = false;
  bool operator==(const Served&) const = default;
};
struct Unknown {
  bool operator==(const Unknown&) const = default;
};
struct Failed {
  std::string text;
  bool operator==(const Failed&) const = default;
};
using WorkerOutcome = std::variant<Served, Unknown, Failed>;

// `Served("…")`, `Unknown`, `Failed("…")`.
std::string outcome_debug(const WorkerOutcome& o);

// The stream kinds by index (0 Sync … 16 Web, 17 Unknown); 18 is "unclassified": serving
// failed before the kind was known.
inline constexpr std::uint8_t kind_registry = 4;
inline constexpr std::uint8_t kind_web = 16;
inline constexpr std::uint8_t kind_unclassified = 18;
// The kind's name as the logs print it.
std::string_view family_name(std::uint8_t kind);

}  // namespace qel::brain

namespace qel::brain::dispatch {

using Mono = std::chrono::steady_clock::time_point;

struct StreamEntry {
  // AwaitsLane: served in its peer's lanes, and they were all taken when it came.
  enum class State : std::uint8_t { InFlight, Done, RetryAt, AwaitsLane } state = State::InFlight;
  std::uint32_t attempt = 0;
  Mono at{};  // RetryAt only
  std::uint8_t kind = kind_unclassified;  // AwaitsLane only
  bool operator==(const StreamEntry&) const = default;
};

// A served stream's failures count against a budget of this many serves.
inline constexpr std::uint32_t strike_budget = 3;

// Whether a failure text says a subscriber was busy.
bool is_busy(std::string_view failure);

struct NextEntry {
  StreamEntry entry;
  bool retire_terminally = false;
};
// The stream's next entry after a serve with `outcome` of `kind`; `window_secs` is the
// breaker's window when this serve tripped it. A failed web answer is final; a stream
// whose serves all failed is retired for good.
NextEntry next_stream_entry(const WorkerOutcome& outcome, std::uint8_t kind, std::uint32_t attempt, Mono now,
                            std::uint64_t window_secs);

// The event, and its detail, that a stream of `kind` retired for good logs.
std::string_view retire_event(std::uint8_t kind);
std::string retire_detail(std::uint8_t kind);

// "DISPATCH_EV: gen=… stream=… family=… attempt=… conn=… event=… detail=…"
std::string format_event(std::uint64_t gen, std::uint64_t stream, std::uint8_t kind, std::uint32_t attempt,
                         std::uint64_t conn, std::string_view event, std::string_view detail);

// Pauses all polling while peers report a busy subscriber; a served stream clears it.
class Breaker {
 public:
  // Whether polling must wait now.
  bool tripped(Mono now);
  // Extends the pause by the window for the strikes so far (2, 4, 8, 16, then 30 s),
  // writes the "breaker-trip" line and returns the window in seconds.
  std::uint64_t trip(Mono now, std::uint64_t gen, std::uint64_t stream, std::uint32_t attempt, std::uint64_t conn);
  void reset();
  std::uint32_t strikes();

 private:
  std::mutex mu_;
  std::optional<Mono> until_;
  std::uint32_t strikes_ = 0;
};

}  // namespace qel::brain::dispatch
