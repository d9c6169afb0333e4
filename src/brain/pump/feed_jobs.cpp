/*
 * Runs a peer's feed jobs first and judges them together afterwards, because one failure means
 * something else when another job got through. Outcomes reach FeedFailures only when the
 * connection is held to be alive; FeedBackoff separately keeps the time a failing seat must wait.
 */
#include "brain/pump/feed_jobs.hpp"

#include <utility>
#include <vector>

#include "brain/pump/pump.hpp"

namespace qel::brain::pump {

using platform::IoError;
using platform::IoKind;

std::optional<std::string> FeedFailures::note(const std::string& peer, const std::string& subnet, std::string_view feed,
                                              const qel::Result<void, IoError>& outcome) {
  auto key = std::tuple{peer, subnet, std::string(feed)};
  const std::string where = peer + ":" + std::string(feed) + " subnet=" + subnet;
  auto it = failing_.find(key);
  if (outcome) {
    if (it == failing_.end()) return std::nullopt;
    failing_.erase(it);
    return "PUMP_FEED_OK:" + where + ": works again";
  }
  if (it != failing_.end() && it->second == outcome.error().text) return std::nullopt;
  failing_[std::move(key)] = outcome.error().text;
  return "PUMP_FEED_FAIL:" + where + ": " + outcome.error().text + " (the other feeds go on)";
}

bool FeedFailures::failing(const std::string& peer, const std::string& subnet, std::string_view feed) const {
  return failing_.count(std::tuple{peer, subnet, std::string(feed)}) > 0;
}

void FeedBackoff::failed(Clock::time_point now) {
  delay_ = next_backoff(delay_);
  until_ = now + *delay_;
}

// Clearing delay_ is enough to end the rest, since resting() asks for it first; until_ may keep
// its old time.
bool FeedBackoff::mended() { return std::exchange(delay_, std::nullopt).has_value(); }

qel::Result<void, IoError> run_feed_jobs(std::span<const FeedJob> jobs, const std::string& peer,
                                         const std::string& subnet, FeedFailures& failures,
                                         const std::function<void(const std::string&)>& log) {
  std::vector<std::pair<std::string_view, qel::Result<void, IoError>>> ran;
  for (const auto& job : jobs) {
    auto r = job.run();
    // Leaves before anything is noted, so the jobs that ran earlier in this call do not change
    // `failures` either.
    if (!r && r.error().is(IoKind::TimedOut)) return r;
    ran.emplace_back(job.name, std::move(r));
  }
  // A payload refused here, before it was sent, says nothing of the connection.
  const auto local = [](const qel::Result<void, IoError>& r) { return !r && r.error().is(IoKind::InvalidInput); };
  const qel::Result<void, IoError>* first_failed = nullptr;
  bool any_ok = false;
  for (const auto& [_, r] : ran) {
    if (r) any_ok = true;
    else if (!local(r) && !first_failed) first_failed = &r;
  }
  // If one job is refused locally and another fails on the connection, nothing succeeded and the
  // second failure is returned, unnoted. Had the first succeeded, that failure would only be noted
  // and the result would be success. Local refusals alone also end in success.
  if (first_failed && !any_ok) return *first_failed;
  for (const auto& [name, r] : ran)
    if (auto line = failures.note(peer, subnet, name, r)) log(*line);
  return {};
}

}  // namespace qel::brain::pump
