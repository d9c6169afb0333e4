/*
 * Tests the ring command, which sends a message to a target perch and waits a bounded time for an
 * answer on the sender's own perch. Refusals are checked first, then the three ways a send can
 * end: a reply, silence from a listening target, and a message spooled for one that is not
 * listening. The tests with a listening target bind its link in this process and serve it from a
 * second thread, which has to be told to stop and joined before the test ends.
 */
#include "cli/commands/send/cmd_ring.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "cli/home.hpp"
#include "live/deliver.hpp"
#include "live/link.hpp"
#include "store/perch/perch.hpp"
#include "store/db/spool.hpp"
#include "support/stdin_swap.hpp"

using namespace qel::cli;
using qel::cli::testing::TempHome;
namespace perch = qel::store::perch;
using namespace std::chrono_literals;

namespace {

// The access store announces its first mint in a fresh home; that line is not ring's.
std::string without_mint(std::string err) {
  // Removes the first line together with its newline. If there were no newline, npos + 1 wraps to
  // 0 and nothing is erased.
  if (err.rfind("ACCESS_STORE_MINTED ", 0) == 0) err.erase(0, err.find('\n') + 1);
  return err;
}

DurationValue dv(std::uint64_t n, DurationValue::Unit u) { return DurationValue{n, u}; }

// Captures standard error alone, so a test that expects a reply has to capture standard output
// itself.
std::pair<int, std::string> ring_err(const Ring& r, std::string body) {
  ::testing::internal::CaptureStderr();
  int code = cmd_ring(r, std::move(body));
  return {code, without_mint(::testing::internal::GetCapturedStderr())};
}

// A perch that passes for listening: it is marked online, has a ready file and carries this
// process's pid, which is alive for as long as the test runs.
void live_perch(const TempHome& home, const std::string& id) {
  home.perch(id, ",\"status\":\"online\",\"pid\":" + std::to_string(::getpid()));
  home.write("vunery/" + id + "/ready", "");
}

}  // namespace

TEST(RingTimeout, LabelsAndSaturatedWaits) {
  using U = DurationValue::Unit;
  struct Case {
    DurationValue d;
    std::string label;
    std::uint64_t secs;
  };
  // 2 minutes give 120 seconds. The largest count of minutes would overflow when multiplied by 60,
  // so the wait stays at the maximum instead of wrapping to a short one, while the label keeps the
  // number as given.
  const Case cases[] = {
      {dv(90, U::Seconds), "90s", 90},
      {dv(2, U::Minutes), "2m", 120},
      {dv(30, U::Minutes), "30m", 1800},
      {dv(~0ull, U::Minutes), std::to_string(~0ull) + "m", ~0ull},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ring_timeout_label(c.d), c.label);
    EXPECT_EQ(ring_wait_seconds(c.d), c.secs);
  }
}

TEST(RingCommand, RefusalsAndTheStaleDirectory) {
  TempHome home;
  ::unsetenv("VUN_SESSION_ID");
  live_perch(home, "tgt");
  struct Case {
    Ring r;
    std::string body;
    int code;
    std::string line;
  };
  // The first case needs VUN_SESSION_ID unset, or it would supply the missing sender. The first
  // three name a live target, so each is refused for its sender or body and not for the target.
  const Case cases[] = {
      {{"tgt", std::nullopt, dv(1, DurationValue::Unit::Seconds)}, "hi", 1,
       "NO_SELF: ring needs a sender id (--from <id> or $VUN_SESSION_ID)\n"},
      {{"tgt", "../up", dv(1, DurationValue::Unit::Seconds)}, "hi", 1, "INVALID_ID:../up: "},
      {{"tgt", "me", dv(1, DurationValue::Unit::Seconds)}, " \n ", 1,
       "EMPTY_MSG: refusing to ring tgt with an empty message\n"},
      {{"nobody", "me", dv(1, DurationValue::Unit::Seconds)}, "hi", 1, "NO_PERCH:nobody is not listening\n"},
  };
  for (const auto& c : cases) {
    auto [code, err] = ring_err(c.r, c.body);
    EXPECT_EQ(code, c.code) << err;
    EXPECT_EQ(err.rfind(c.line, 0), 0u) << err;
  }
  // Joined to the perch directory, "../up" would land beside it. Nothing may have been created
  // there before the id was refused.
  EXPECT_FALSE(std::filesystem::exists(perch::vunery_dir().parent_path() / "up"));

  // A body read from standard input that fails part of the way is no body; one that is
  // not UTF-8 is refused as such.
  for (bool fails : {true, false}) {
    qel::test::StdinSwap swap;
    if (fails) swap.directory_in();
    else swap.pipe_in("caf\xe9 au lait\n");
    ::testing::internal::CaptureStderr();
    // Called without a body, so the message is read from standard input.
    int code = cmd_ring({"tgt", "me", dv(1, DurationValue::Unit::Seconds)});
    std::string err = without_mint(::testing::internal::GetCapturedStderr());
    EXPECT_EQ(code, 1) << err;
    EXPECT_EQ(err, fails ? "EMPTY_MSG: refusing to ring tgt with an empty message\n"
                         : "NOT_UTF8:tgt: the message is not UTF-8 text, so it cannot be delivered (nothing was sent)\n")
        << (fails ? "read error" : "not UTF-8");
  }

  // An empty directory under the sender's name is left alone and the call does not wait.
  std::filesystem::create_directories(perch::endpoint_dir("stale"));
  // The five minute timeout makes a wrongful wait plain to see: the call must come back at once,
  // with code 0, as the message itself was sent.
  auto [code, err] = ring_err({"tgt", "stale", dv(5, DurationValue::Unit::Minutes)}, "hello");
  EXPECT_EQ(code, 0);
  EXPECT_NE(err.find("RING_STALE_DIR:stale has an empty perch dir at " + perch::endpoint_dir("stale").string()),
            std::string::npos)
      << err;
  EXPECT_TRUE(std::filesystem::exists(perch::endpoint_dir("stale")));
}

TEST(RingCommand, TheReplyIsPrintedAndTheCallsPerchIsRemoved) {
  TempHome home;
  live_perch(home, "tgt");
  auto link = qel::live::bind_perch_listener("tgt", 100);
  ASSERT_TRUE(link);
  // Atomic because the main thread sets it while the other one reads it.
  std::atomic<bool> done{false};
  // Loops because a serve call may come back without a frame, and checks `done` so that the thread
  // can still be joined if the ring never arrives. The answer is tried up to 100 times, as a
  // single push may fail.
  std::thread replier([&] {
    while (!done) {
      auto f = qel::live::serve_perch(*link);
      if (!f) continue;
      // Answer the ringer on its own perch.
      for (int i = 0; i < 100; ++i)
        if (qel::live::push_frame(f->sender, "tgt", "pong: " + f->body, perch::vunery_dir())) break;
      return;
    }
  });
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  int code = cmd_ring({"tgt", "ringer", dv(10, DurationValue::Unit::Seconds)}, "ping");
  std::string err = without_mint(::testing::internal::GetCapturedStderr());
  std::string out = ::testing::internal::GetCapturedStdout();
  // Set and joined ahead of the checks, because destroying a thread that is still joinable ends
  // the whole program.
  done = true;
  replier.join();
  EXPECT_EQ(code, 0) << err;
  EXPECT_EQ(err, "");
  // The reply is printed as a message event from "tgt" to "ringer", and the body "pong: ping"
  // shows that the target got the text that was sent.
  EXPECT_EQ(out, qel::live::msg_event_for("ringer", "tgt", "pong: ping").text + "\n");
  EXPECT_FALSE(std::filesystem::exists(perch::endpoint_dir("ringer")));
}

TEST(RingCommand, NoReplyFromALiveTargetIsATimeoutAndASpooledOneIsQueued) {
  TempHome home;
  live_perch(home, "tgt");
  auto link = qel::live::bind_perch_listener("tgt", 100);
  ASSERT_TRUE(link);
  // This perch is neither marked online nor served, so a ring to it is spooled.
  home.perch("sleepy");
  std::atomic<bool> done{false};
  // Takes frames and never answers. The message therefore counts as delivered, and the silence
  // ends in TIMEOUT and not in the queued notice.
  std::thread sink([&] {
    while (!done) (void)qel::live::serve_perch(*link);
  });
  auto [c1, e1] = ring_err({"tgt", "r1", dv(1, DurationValue::Unit::Seconds)}, "anyone?");
  done = true;
  sink.join();
  // Running out of time still returns 0: the message was sent, and only the answer is missing.
  EXPECT_EQ(c1, 0);
  EXPECT_EQ(e1, "TIMEOUT:tgt did not reply within 1s\n");

  auto [c2, e2] = ring_err({"sleepy", "r2", dv(1, DurationValue::Unit::Seconds)}, "later");
  EXPECT_EQ(c2, 0);
  EXPECT_EQ(e2, "QUEUED_NO_REPLY:sleepy was not listening, so the message is spooled and still uncollected — no "
                "reply within 1s. It will be delivered when sleepy next listens.\n");
  // Giving up on the reply does not withdraw the message; it stays in the spool for the target.
  EXPECT_EQ(*qel::store::spool::pending_count(perch::endpoint_dir("sleepy")), 1u);
}
