// The bounded probe pair: an answer in time, a worker that never answers (the wrapper
// returns its fallback and leaves the worker running), a worker that fails at once,
// the trace lines with tracing on and none with it off, and the probe labels.
#include "cli/route/unlisted_probe.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>

#include "store/db/probe.hpp"
#include "support/regex.hpp"
#include "support/wait.hpp"

namespace qel::cli::unlisted {
namespace {

using namespace std::chrono_literals;

ProbeTask task_of(Probe p, std::chrono::nanoseconds budget = 20s, bool tracing = false) {
  ProbeTask t;
  t.endpoint = "bob";
  t.node = "n1";
  t.budget = budget;
  t.context = std::make_shared<const std::string>("alice");
  t.base = 16;
  t.offset = 2;
  t.tracing = tracing;
  t.fallback = 3;
  t.probe = std::move(p);
  return t;
}

// Lines of `text` that name `stage`, in order.
std::vector<std::string> stage_lines(const std::string& text, const std::string& stage) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    auto nl = text.find('\n', at);
    std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    if (line.find("stage=" + stage + " ") != std::string::npos || line.ends_with("stage=" + stage))
      out.push_back(line);
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return out;
}

TEST(UnlistedProbePair, AnswerInTimeWithItsTrace) {
  std::string asked;
  ::testing::internal::CaptureStderr();
  auto got = run_wrapper(task_of(
      [&](const std::string& e, const std::string& n, const std::shared_ptr<const std::string>& ctx,
          const std::string&) {
        asked = e + "@" + n + " for " + *ctx;
        return std::uint8_t{1};
      },
      20s, true));
  // (The worker's producer-exit line comes after its send, whenever that thread gets to it.)
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 1);
  EXPECT_EQ(asked, "bob@n1 for alice");
  auto wrapper = stage_lines(err, "unlisted.wrapper");
  ASSERT_GE(wrapper.size(), 3u) << err;
  EXPECT_NE(wrapper[1].find("index=18 endpoint=bob node=n1"), std::string::npos) << err;
  EXPECT_NE(wrapper.back().find("outcome=returned index=18"), std::string::npos) << err;
  auto outer = stage_lines(err, "unlisted.outer_wait");
  ASSERT_GE(outer.size(), 3u) << err;
  EXPECT_NE(outer[1].find("budget_ms=20000 producer=queued"), std::string::npos) << err;
  EXPECT_NE(outer.back().find("outcome=received budget_ms=20000 producer_progress=2 cutoff_is_completion=false"),
            std::string::npos)
      << err;
  auto worker = stage_lines(err, "unlisted.worker");
  ASSERT_GE(worker.size(), 3u) << err;
  EXPECT_NE(worker[1].find("index=18 endpoint=bob node=n1"), std::string::npos) << err;
  EXPECT_NE(worker.back().find("outcome=returned producer=probe_returned"), std::string::npos) << err;
}

TEST(UnlistedProbePair, LateWorkerIsLeftRunningAndItsAnswerDropped) {
  auto gate = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
  auto open = std::make_shared<bool>(false);
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto ctx_probe = [gate, open, done](const std::string&, const std::string&, const std::shared_ptr<const std::string>&,
                                      const std::string&) {
    std::unique_lock l(gate->first);
    gate->second.wait_for(l, 20s, [&] { return *open; });
    done->store(true);
    return std::uint8_t{0};
  };
  auto task = task_of(ctx_probe, 100ms);
  std::weak_ptr<const std::string> context = task.context;
  auto got = run_wrapper(std::move(task));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 3);  // the fallback
  EXPECT_FALSE(done->load()) << "the wrapper does not wait for the worker";
  {
    std::lock_guard l(gate->first);
    *open = true;
  }
  gate->second.notify_all();
  // The worker runs to its end and lets the task go.
  EXPECT_TRUE(qel::test::wait_until([&] { return done->load() && context.expired(); }, 20s, 10ms));
}

TEST(UnlistedProbePair, FailingWorkerGivesTheFallbackAtOnce) {
  ::testing::internal::CaptureStderr();
  auto got = run_wrapper(task_of(
      [](const std::string&, const std::string&, const std::shared_ptr<const std::string>&,
         const std::string&) -> std::uint8_t { throw std::runtime_error("broken"); },
      60s, true));
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 3);
  EXPECT_NE(err.find("outcome=producer_disconnected"), std::string::npos) << err;
  auto worker = stage_lines(err, "unlisted.worker");
  ASSERT_FALSE(worker.empty()) << err;
  EXPECT_NE(worker.back().find("outcome=unwound producer=completion_not_observed"), std::string::npos) << err;
}

TEST(UnlistedProbePair, SilentWithTracingOffAndLabelsPerKind) {
  std::mutex mu;
  std::vector<std::string> labels;
  auto keep = [&](const std::string&, const std::string&, const std::shared_ptr<const std::string>&,
                  const std::string& label) {
    std::lock_guard l(mu);
    labels.push_back(label);
    return std::uint8_t{1};
  };
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(run_wrapper(task_of(keep)));
  ASSERT_TRUE(run_wrapper(task_of(keep)));
  auto dial = task_of(keep);
  dial.kind = ProbeKind::Dial;
  ASSERT_TRUE(run_wrapper(std::move(dial)));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_EQ(labels.size(), 3u);
  constexpr std::string_view form = "p-[0-9a-f]{12}";
  EXPECT_TRUE(test::full_match(labels[0], form)) << labels[0];
  EXPECT_TRUE(test::full_match(labels[1], form)) << labels[1];
  EXPECT_NE(labels[0], labels[1]);
  EXPECT_EQ(labels[2], "");
}

}  // namespace
}  // namespace qel::cli::unlisted
