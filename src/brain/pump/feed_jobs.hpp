// The jobs a pump round runs for one peer in one subnet, each on its own: a job that
// fails is said once, when its failure begins or changes, and the jobs after it run.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "platform/result.hpp"

namespace qel::brain::pump {

struct FeedJob {
  std::string_view name;
  std::function<qel::Result<void, platform::IoError>()> run;
};

// Each job's last failure per peer and subnet, so that one failing every round is
// logged when it begins, when its words change and when it ends, not each time.
class FeedFailures {
 public:
  // The line to log for this outcome of `feed`, when it is news.
  std::optional<std::string> note(const std::string& peer, const std::string& subnet, std::string_view feed,
                                  const qel::Result<void, platform::IoError>& outcome);
  bool failing(const std::string& peer, const std::string& subnet, std::string_view feed) const;

 private:
  std::map<std::tuple<std::string, std::string, std::string>, std::string> failing_;
};

// How long a peer's seat of one kind rests after its work failed on the peer's
// connection: 5 s, doubled while it fails again, up to 300 s. The connection stands
// meanwhile; only that seat's feeds wait.
class FeedBackoff {
 public:
  using Clock = std::chrono::steady_clock;
  bool resting(Clock::time_point now) const { return delay_ && now < until_; }
  void failed(Clock::time_point now);
  // True when it had failed: its work runs well again, and the rest is over.
  bool mended();

 private:
  std::optional<std::chrono::milliseconds> delay_;
  Clock::time_point until_{};
};

// Runs every job in order. A job past its time (the broker no longer answers) ends it at
// once with that failure, as does the failure of every job that ran (those whose payload
// was refused before it left excepted): the connection itself is gone. Otherwise a failure is noted in `failures`, logged through `log` when
// it is news, and the next job runs; the result is then success.
qel::Result<void, platform::IoError> run_feed_jobs(std::span<const FeedJob> jobs, const std::string& peer,
                                                   const std::string& subnet, FeedFailures& failures,
                                                   const std::function<void(const std::string&)>& log);

}  // namespace qel::brain::pump
