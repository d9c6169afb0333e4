#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "cli/commands/subnet/status_probes.hpp"

namespace qel::cli {
namespace {

struct Seen {
  std::mutex mu;
  std::map<std::uint64_t, std::string> jobs;
};

std::expected<StatusProbeThreads, std::string> queue(const std::vector<StatusProbePair>& pairs,
                                                     std::uint64_t first, const std::shared_ptr<Seen>& seen,
                                                     const store::registry::StageProbe& probe) {
  return queue_status_probes(std::span<const StatusProbePair>(pairs), first, seen, probe,
                             [](StatusProbeJob job, const std::shared_ptr<Seen>& s) {
                               std::lock_guard lock(s->mu);
                               s->jobs[job.index] = job.endpoint + "@" + job.node;
                             });
}

TEST(StatusProbes, NumbersThePairsInOrderAndRunsEachOnItsOwnThread) {
  auto seen = std::make_shared<Seen>();
  std::vector<StatusProbePair> pairs{{"web", "n1"}, {"db", "n2"}, {"web", "n2"}};
  auto probe = store::registry::probe_begin("subnet.status", "test");
  auto threads = queue(pairs, 7, seen, probe);
  ASSERT_TRUE(threads.has_value());
  // The caller's pairs may go away at once: each thread holds its own copies.
  pairs.clear();
  ASSERT_EQ(threads->size(), 3u);
  std::vector<std::uint64_t> order;
  for (auto& [index, t] : *threads) {
    order.push_back(index);
    t.join();
  }
  EXPECT_EQ(order, (std::vector<std::uint64_t>{7, 8, 9}));
  EXPECT_EQ(seen->jobs, (std::map<std::uint64_t, std::string>{{7, "web@n1"}, {8, "db@n2"}, {9, "web@n2"}}));
  store::registry::probe_end(probe, "outcome=done");
}

TEST(StatusProbes, QueuedLinesAppearOnlyWhenTracing) {
  const std::vector<StatusProbePair> pairs{{"web", "n1"}, {"db", "n2"}};
  for (bool tracing : {false, true}) {
    store::registry::ScopedProbeTracing scope(tracing);
    ::testing::internal::CaptureStderr();
    auto probe = store::registry::probe_begin("subnet.status", "test");
    auto threads = queue(pairs, 0, std::make_shared<Seen>(), probe);
    ASSERT_TRUE(threads.has_value());
    for (auto& [_, t] : *threads) t.join();
    store::registry::probe_end(probe, "outcome=done");
    const auto out = ::testing::internal::GetCapturedStderr();
    const bool first = out.find("outcome=queued index=0 endpoint=web node=n1") != std::string::npos;
    const bool second = out.find("outcome=queued index=1 endpoint=db node=n2") != std::string::npos;
    EXPECT_EQ(first, tracing) << out;
    EXPECT_EQ(second, tracing) << out;
  }
  // No pairs, no threads.
  auto probe = store::registry::probe_begin("subnet.status", "test");
  auto none = queue({}, 3, std::make_shared<Seen>(), probe);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  store::registry::probe_end(probe, "outcome=done");
}

}  // namespace
}  // namespace qel::cli
