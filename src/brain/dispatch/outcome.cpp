#include "brain/dispatch/outcome.hpp"

#include <array>
#include <limits>

#include "net/host/errors.hpp"
#include "proto/oneline.hpp"
#include "proto/text.hpp"

namespace qel::brain {

std::string outcome_debug(const WorkerOutcome& o) {
  if (auto* s = std::get_if<Served>(&o)) return "Served(" + proto::text::debug_str(s->text) + ")";
  if (auto* f = std::get_if<Failed>(&o)) return "Failed(" + proto::text::debug_str(f->text) + ")";
  return "Unknown";
}

std::string_view family_name(std::uint8_t kind) {
  static constexpr std::array<std::string_view, 18> names{
      "Sync", "Update", "Notif",    "WanMsg",     "Registry", "Attach", "Rest",   "ShellLink", "ServeProbe",
      "DigestPull", "Knock", "Fork", "Presence", "Redeem", "Seal", "Answer", "Web", "Unknown"};
  if (kind < names.size()) return names[kind];
  return "unclassified";
}

}  // namespace qel::brain

namespace qel::brain::dispatch {

using namespace std::chrono_literals;

bool is_busy(std::string_view failure) {
  using namespace net::nethost;
  return failure.find(kSubscriberBusy) != std::string_view::npos ||
         failure.find("replay halted") != std::string_view::npos ||
         failure.find(kLeaseCanceled) != std::string_view::npos;
}

NextEntry next_stream_entry(const WorkerOutcome& outcome, std::uint8_t kind, std::uint32_t attempt, Mono now,
                            std::uint64_t window_secs) {
  using S = StreamEntry::State;
  // A kind this brain does not know stays with the broker (until its connection goes),
  // unanswered; a stream whose serves all failed is let go, so nothing of it stays held.
  auto* failed = std::get_if<Failed>(&outcome);
  if (!failed) return {{S::Done, attempt, {}}, false};
  // A web answer goes to one fetch, which has no use for a second: a failed one (its
  // requester stopped it, most often) is final.
  if (kind == kind_web) return {{S::Done, attempt, {}}, true};
  const bool registry = kind == kind_registry;
  const bool last = attempt + 1 >= strike_budget;
  if (is_busy(failed->text)) {
    // Busy peers of other kinds are waited out without limit; a registry row is one-way
    // and its next advertisement round brings it back.
    auto at = now + std::chrono::seconds(window_secs);
    if (!registry) return {{S::RetryAt, attempt, at}, false};
    if (!last) return {{S::RetryAt, attempt + 1, at}, false};
    return {{S::Done, attempt, {}}, true};
  }
  if (attempt == 0) return {{S::RetryAt, 1, now + 500ms}, false};
  if (attempt == 1) return {{S::RetryAt, 2, now + 1s}, false};
  return {{S::Done, attempt, {}}, true};
}

std::string_view retire_event(std::uint8_t kind) {
  if (kind == kind_web) return "web-final";
  return kind == kind_registry ? "oneway-strike-retire" : "strike-retire";
}

std::string retire_detail(std::uint8_t kind) {
  if (kind == kind_web) return "row retired terminal; a web answer is served once";
  return "budget=" + std::to_string(strike_budget) + " row retired terminal; " +
         (kind == kind_registry ? "next advertisement round recovers" : "nothing of it is held");
}

std::string format_event(std::uint64_t gen, std::uint64_t stream, std::uint8_t kind, std::uint32_t attempt,
                         std::uint64_t conn, std::string_view event, std::string_view detail) {
  return "DISPATCH_EV: gen=" + std::to_string(gen) + " stream=" + std::to_string(stream) + " family=" +
         std::string(family_name(kind)) + " attempt=" + std::to_string(attempt) + " conn=" + std::to_string(conn) +
         " event=" + std::string(event) + " detail=" + std::string(detail);
}

bool Breaker::tripped(Mono now) {
  std::lock_guard lk(mu_);
  return until_ && now < *until_;
}

std::uint64_t Breaker::trip(Mono now, std::uint64_t gen, std::uint64_t stream, std::uint32_t attempt,
                            std::uint64_t conn) {
  static constexpr std::array<std::uint64_t, 5> windows{2, 4, 8, 16, 30};
  std::lock_guard lk(mu_);
  std::uint64_t w = windows[std::min<std::size_t>(strikes_, windows.size() - 1)];
  if (strikes_ < std::numeric_limits<std::uint32_t>::max()) ++strikes_;
  until_ = now + std::chrono::seconds(w);
  proto::oneline::write_stderr(format_event(gen, stream, kind_unclassified, attempt, conn, "breaker-trip",
                                            "window_ms=" + std::to_string(w * 1000)) +
                               "\n");
  return w;
}

void Breaker::reset() {
  std::lock_guard lk(mu_);
  until_.reset();
  strikes_ = 0;
}

std::uint32_t Breaker::strikes() {
  std::lock_guard lk(mu_);
  return strikes_;
}

}  // namespace qel::brain::dispatch
