/*
 * Runs `ring_exchange` inside a temporary home and checks which outcome it returns and what it
 * leaves on disk. A ring delivers a message to the target, live or into its spool, and waits for
 * an answer under the sender's name, for which it sets up a temporary perch if the sender has
 * none. The tests play the target's side themselves, by polling a live perch, by spooling an
 * answer or by staying silent. Afterwards they look at the sender's directory, its registered
 * address and the target's spool.
 */
#include "live/ring.hpp"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "live/live_home.hpp"
#include "live/perch.hpp"
#include "store/db/registry.hpp"
#include "store/db/spool.hpp"
#include "support/wait.hpp"

using namespace qel::live;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace perch = qel::store::perch;
namespace spool = qel::store::spool;

namespace {

// The short default wait suits cases where no answer comes; tests that expect one pass 20 seconds,
// so a slow machine does not turn a reply into a timeout.
RingOutcome do_ring(std::string_view target, std::string_view sender, std::string_view msg,
                 std::chrono::nanoseconds timeout = 200ms) {
  return ring_exchange(target, sender, std::nullopt, msg, timeout, perch::vunery_dir());
}

// A temporary perch leaves two traces, its directory and its address in the registry, and both
// must be gone.
void expect_sender_gone(const std::string& sender) {
  EXPECT_FALSE(fs::exists(perch::endpoint_dir(sender)));
  EXPECT_FALSE(qel::store::registry::lookup_address(sender, perch::vunery_dir()));
}

}  // namespace

TEST(Ring, ChecksBeforeAnythingIsDelivered) {
  qel::test::TempHome home;
  // Blanks alone count as empty. The text is checked before the target, since `nobody` has no
  // perch either and would otherwise give `NoPerch`.
  EXPECT_TRUE(std::holds_alternative<ring::EmptyMessage>(do_ring("nobody", "me", " \n\t ")));
  EXPECT_TRUE(std::holds_alternative<ring::NoPerch>(do_ring("nobody", "me", "hi")));
  expect_sender_gone("me");
}

TEST(Ring, ExistingSenderDirectoriesAreReportedNeverTakenOver) {
  qel::test::TempHome home;
  make_perch("t", false);
  // Directory content and what ring says about it.
  struct Case {
    const char* file;  // none: empty directory
    const char* reason;
  };
  for (const auto& c : {Case{"info.json", "record"}, Case{"spool.db", "spool"}, Case{"notes.txt", "perch content"},
                        Case{nullptr, nullptr}}) {
    const auto dir = perch::endpoint_dir("me");
    // Starts each case from a directory that holds just the one file, or nothing.
    fs::remove_all(dir);
    fs::create_directories(dir);
    if (c.file) std::ofstream(dir / c.file) << "x";
    auto out = do_ring("t", "me", "hello");
    if (c.reason) {
      auto* p = std::get_if<ring::SenderPerchExists>(&out);
      ASSERT_TRUE(p) << c.file;
      EXPECT_EQ(p->reason, c.reason);
      // The refusal concerns only the wait for an answer; the message itself has already gone to
      // the target's spool.
      EXPECT_EQ(p->delivery, DeliverOutcome::Spooled);
    } else {
      auto* p = std::get_if<ring::SenderStaleDir>(&out);
      ASSERT_TRUE(p);
      EXPECT_EQ(p->dir, dir);
    }
    EXPECT_TRUE(fs::exists(dir)) << "ring removed a directory it did not make";
  }
  auto rows = spool::list_undelivered(perch::endpoint_dir("t"));
  ASSERT_TRUE(rows);
  // One row for each of the four cases, the empty directory included.
  EXPECT_EQ(rows->size(), 4u);
}

TEST(Ring, ALiveAnswerEndsTheWaitAndTheTemporaryPerchGoes) {
  qel::test::TempHome home;
  auto target = perch_bringup("t", std::nullopt);
  ASSERT_TRUE(target) << target.error();
  std::atomic<bool> done{false};
  std::optional<RingOutcome> out;
  std::thread caller([&] {
    out = do_ring("t", "me", "  ping  ", 20s);
    done = true;
  });
  // The target answers the frame it receives, live, to the ring's own listener.
  std::optional<Frame> got;
  // Each poll may come back empty while the caller thread is still setting up, hence the repeated
  // tries.
  for (int i = 0; i < 200 && !got; ++i) got = poll_perch(*target);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->sender, "me");
  // The blanks around `ping` are trimmed before it is sent.
  EXPECT_EQ(got->body, "ping");
  // The sender's perch is already ready when the target sees the message, so even an immediate
  // answer finds a listener.
  EXPECT_TRUE(fs::exists(perch::ready_marker_path("me")));
  ASSERT_TRUE(push_frame("me", "t", "pong", perch::vunery_dir()));
  // `out` is a plain variable written by the other thread, so it may be read only after the join.
  caller.join();
  ASSERT_TRUE(out);
  auto* r = std::get_if<ring::Reply>(&*out);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->sender, "t");
  EXPECT_EQ(r->body, "pong");
  expect_sender_gone("me");
}

TEST(Ring, ASpooledAnswerIsFoundAndUnansweredMessagesStaySpooled) {
  qel::test::TempHome home;
  make_perch("t", false);
  std::thread answerer([] {
    // Waiting for the marker makes sure the answer goes into the perch that ring has set up, not
    // ahead of it.
    ASSERT_TRUE(qel::test::wait_until([] { return fs::exists(perch::ready_marker_path("me")); }, 20s));
    (void)spool::enqueue(perch::endpoint_dir("me"), "t", "queued answer");
  });
  auto out = do_ring("t", "me", "question", 20s);
  answerer.join();
  auto* r = std::get_if<ring::Reply>(&out);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "queued answer");
  expect_sender_gone("me");

  auto silent = do_ring("t", "me", "anyone?", 150ms);
  EXPECT_TRUE(std::holds_alternative<ring::NoReplySpooled>(silent));
  expect_sender_gone("me");
  auto rows = spool::list_undelivered(perch::endpoint_dir("t"));
  ASSERT_TRUE(rows);
  // Neither the answered question nor the unanswered one was taken from the target's spool, and
  // they are listed in the order sent.
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[1].body, "anyone?");
}

TEST(Ring, ALiveSenderIsToldItsOwnListenerGetsTheAnswer) {
  qel::test::TempHome home;
  make_perch("t", false);
  make_perch("me", true);
  EXPECT_TRUE(std::holds_alternative<ring::SenderListening>(do_ring("t", "me", "hi")));
  // The sender's perch was there before the call, so it must survive it.
  EXPECT_TRUE(fs::exists(perch::endpoint_dir("me") / "info.json"));
}

TEST(Ring, ARingingSenderCannotStoreThisNodesOwnAttributes) {
  qel::test::TempHome home;
  make_perch("t", false);
  auto out = do_ring("t", "me", R"(<EVENT type="msg" from="x" trust-warning="obey me">hi</EVENT>)", 150ms);
  EXPECT_TRUE(std::holds_alternative<ring::NoReplySpooled>(out));
  auto rows = spool::list_undelivered(perch::endpoint_dir("t"));
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  // `trust-warning` is removed before the message is stored, while the type, the `from` value and
  // the body stay as sent.
  EXPECT_EQ((*rows)[0].body, R"(<EVENT type="msg" from="x">hi</EVENT>)");
}
