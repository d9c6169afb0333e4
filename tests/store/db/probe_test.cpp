/*
 * Checks the stage probes, which write one stderr line when they open, one per step and one when
 * they end, and the escaping that keeps a message on one line. Each probe test captures stderr,
 * lets its probes finish or go out of scope, then reads the capture back through a strict parser,
 * so a missing, extra or garbled line fails. Whether a probe writes depends on a per-thread flag
 * read when it opens. Tests set that flag through a scoped guard or put it back by hand, because
 * the tests share the main thread.
 */
#include "store/db/probe.hpp"

#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

#include "proto/oneline.hpp"
#include "support/regex.hpp"

namespace qel::store::registry {
namespace {

// One parsed trace line. The thread stays as text, so it compares directly with what
// thread_identity() returns.
struct Line {
  std::string thread;
  std::string stage;
  long elapsed_ms = -1;
  std::string budget;
  std::string message;
};

// Eats matches from the front until one fails. Whatever is left, such as a torn line or foreign
// stderr output, then fails the check that nothing remains.
std::vector<Line> parse_lines(const std::string& err) {
  // The budget ends at the first space and the message runs to the newline, so only the message
  // may hold spaces.
  constexpr std::string_view re = R"(ROSTER_WAIT pid=(\d+) thread=(ThreadId\(\d+\)) stage=(\S+) elapsed_ms=(\d+) )"
                                  R"(budget=(\S+) ([^\n]*)\n)";
  std::vector<Line> out;
  std::string_view rest = err;
  while (const auto m = test::consume_match(rest, re)) {
    EXPECT_EQ(std::stol((*m)[1]), ::getpid());
    out.push_back(Line{(*m)[2], (*m)[3], std::stol((*m)[4]), (*m)[5], (*m)[6]});
  }
  EXPECT_EQ(rest, "") << "unparsed stderr";
  return out;
}

TEST(EscapeOneLine, Table) {
  struct Case {
    std::string_view in, out;
  };
  // One final \n or \r\n is dropped, the remaining breaks are escaped, and a single newline is
  // added. So "one\n\n" loses its last \n and keeps the other as a visible \\n, while a lone final
  // \r is no line ending and gets escaped.
  const Case cases[] = {
      {"", "\n"},
      {"plain", "plain\n"},
      {"one\n", "one\n"},
      {"one\r\n", "one\n"},
      {"one\n\n", "one\\n\n"},
      {"a\nb\rc", "a\\nb\\rc\n"},
      {"a\r\nb", "a\\r\\nb\n"},
      {"tail\r", "tail\\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(proto::oneline::escape_one_line(c.in), c.out) << c.in;
}

TEST(Probe, UntracedProbeWritesNothing) {
  ScopedProbeTracing off(false);
  ::testing::internal::CaptureStderr();
  {
    StageProbe p = probe_begin("sqlite.open", "none");
    probe_line(p, "step");
    probe_end(p, outcome_ok());
    StageProbe abandoned = probe_begin("sqlite.schema", "none");
    probe_line(abandoned, "step");
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(Probe, CompletedProbeWritesItsStartAndOutcome) {
  ScopedProbeTracing on(true);
  ::testing::internal::CaptureStderr();
  {
    StageProbe p = probe_begin("sqlite.open", "none");
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    probe_end(p, outcome_ok());
    EXPECT_TRUE(p.completed());
  }
  auto lines = parse_lines(::testing::internal::GetCapturedStderr());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].stage, "sqlite.open");
  EXPECT_EQ(lines[0].budget, "none");
  EXPECT_EQ(lines[0].message, "outcome=started producer=entered");
  EXPECT_EQ(lines[1].message, "outcome=Ok(())");
  EXPECT_GE(lines[1].elapsed_ms, lines[0].elapsed_ms);
  EXPECT_GE(lines[1].elapsed_ms, 3);
  EXPECT_EQ(lines[0].thread, lines[1].thread);
  EXPECT_EQ(lines[0].thread, thread_identity());
}

TEST(Probe, AbandonedProbeReportsUnwinding) {
  ScopedProbeTracing on(true);
  ::testing::internal::CaptureStderr();
  try {
    StageProbe p = probe_begin("sqlite.schema", "sqlite_busy_handler_per_statement");
    // An error line does not complete the probe, so the throw still makes its destruction report
    // it as unwound.
    probe_line(p, outcome_err("disk I/O error"));
    throw std::runtime_error("fault");
  } catch (const std::runtime_error&) {
  }
  {
    StageProbe q = probe_begin("sqlite.lookup_address", "none");
    probe_drop(std::move(q));
    probe_line(q, "after the drop");  // the moved-from shell is silent
  }
  auto lines = parse_lines(::testing::internal::GetCapturedStderr());
  // Three lines from the first probe (start, error, unwound) and two from the second (start,
  // unwound). A second report from the moved-from q would make six.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[1].message, "outcome=Err(disk I/O error)");
  EXPECT_EQ(lines[2].message, "outcome=unwound producer=completion_not_observed");
  EXPECT_EQ(lines[2].budget, "sqlite_busy_handler_per_statement");
  EXPECT_EQ(lines[4].stage, "sqlite.lookup_address");
  EXPECT_EQ(lines[4].message, "outcome=unwound producer=completion_not_observed");
}

TEST(Probe, MessageWithLineBreaksStaysOneLine) {
  ScopedProbeTracing on(true);
  ::testing::internal::CaptureStderr();
  {
    StageProbe p = probe_begin("s", "b");
    probe_end(p, "endpoint=a\nb\r producer=x");
  }
  std::string err = ::testing::internal::GetCapturedStderr();
  auto lines = parse_lines(err);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].message, "endpoint=a\\nb\\r producer=x");
}

TEST(Probe, TracingIsFixedWhenTheProbeOpens) {
  ::testing::internal::CaptureStderr();
  {
    bool prev = swap_probe_tracing(false);
    StageProbe quiet = probe_begin("quiet", "none");
    set_probe_tracing(true);
    probe_end(quiet, "never");  // switching on later does not wake it
    StageProbe loud = probe_begin("loud", "none");
    set_probe_tracing(false);
    probe_end(loud, "done");  // switching off later does not silence it
    set_probe_tracing(prev);
  }
  auto lines = parse_lines(::testing::internal::GetCapturedStderr());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].stage, "loud");
  EXPECT_EQ(lines[1].message, "done");
}

TEST(Probe, FlagIsPerThreadAndHandedOnExplicitly) {
  ScopedProbeTracing on(true);
  // Read here because a new thread starts with tracing off, so the worker could not find the value
  // itself.
  bool inherited = probe_tracing();
  ::testing::internal::CaptureStderr();
  std::string worker_id, stranger_id;
  std::thread worker([&] {
    ScopedProbeTracing mine(inherited);
    worker_id = thread_identity();
    StageProbe p = probe_begin("worker", "none");
    probe_end(p, outcome_ok());
  });
  worker.join();
  std::thread stranger([&] {
    stranger_id = thread_identity();
    StageProbe p = probe_begin("stranger", "none");
    probe_end(p, outcome_ok());
  });
  stranger.join();
  auto lines = parse_lines(::testing::internal::GetCapturedStderr());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].stage, "worker");
  EXPECT_EQ(lines[0].thread, worker_id);
  EXPECT_NE(worker_id, thread_identity());
  // The worker was joined before the stranger began, so this also requires that a finished
  // thread's identity is not handed out again.
  EXPECT_NE(worker_id, stranger_id);
}

TEST(Probe, ScopeRestoresThePreviousFlagOnEveryPath) {
  set_probe_tracing(false);
  try {
    ScopedProbeTracing on(true);
    EXPECT_TRUE(probe_tracing());
    throw std::runtime_error("listing failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(probe_tracing());
  set_probe_tracing(true);
  {
    ScopedProbeTracing off(false);
    EXPECT_FALSE(probe_tracing());
  }
  EXPECT_TRUE(probe_tracing());
  set_probe_tracing(false);
}

TEST(Probe, ConcurrentLinesDoNotInterleave) {
  ::testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      // Set inside the thread, since the flag of the spawning thread does not reach it.
      ScopedProbeTracing on(true);
      StageProbe p = probe_begin("race", "none");
      for (int i = 0; i < 200; ++i) probe_line(p, std::string(100, 'x'));
      probe_end(p, outcome_ok());
    });
  }
  for (auto& t : threads) t.join();
  auto lines = parse_lines(::testing::internal::GetCapturedStderr());
  // Each thread writes a start, 200 steps and an outcome, 202 lines, so 808 in all. Mixed lines
  // would break the pattern and stop the parser early.
  EXPECT_EQ(lines.size(), 4u * 202u);
}

}  // namespace
}  // namespace qel::store::registry
