// Streams that a member opens to another and then leaves as they are, each with a whole
// first record (a page's row) and no end. While the client that opened them stays, B
// resets each once it brought nothing for the bound, those it was reading in its peer's
// lanes and those waiting for one alike. Once the client goes, its daemon resets them
// on the wire: B holds none of them, A's next message goes, and B's daemon is back to
// the threads and memory it had before.
//
// Makes the namespaces with ip(8) and removes them at the end; skipped without the
// rights to.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "client/brain_requests.hpp"
#include "e2e/mesh/netns/beside_mail.hpp"
#include "e2e/mesh/netns/held_on_node.hpp"

namespace left_streams_test {

using namespace std::chrono_literals;
using qel::e2e::eventually;
using qel::e2e::occurrences;
using qel::e2e::spooled_copies;
using qel::e2e::streams_from;

// A process's threads and resident kilobytes, from /proc; zeros once it is gone.
struct Footprint {
  long threads = 0;
  long rss_kb = 0;
};
Footprint footprint_of(pid_t pid) {
  Footprint f;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Threads:")) f.threads = std::stol(line.substr(8));
    if (line.starts_with("VmRSS:")) f.rss_kb = std::stol(line.substr(6));
  }
  return f;
}

// The daemon a node's brain runs under.
std::optional<pid_t> daemon_of(const qel::e2e::MeshNode& n) {
  auto brain = n.brain_pid();
  if (!brain) return std::nullopt;
  std::ifstream in("/proc/" + std::to_string(*brain) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("PPid:")) return static_cast<pid_t>(std::stol(line.substr(5)));
  return std::nullopt;
}

class LeftStreamsNetns : public qel::e2e::BesideMailNetns {
 protected:
  std::string row_record(int i) {
    return notice_row(a_, "left-" + std::to_string(i), "a notice on a page whose writer stopped " + std::to_string(i));
  }
  // `n` pages on a link of A's to B, each a whole row and no end.
  std::vector<std::uint64_t> leave_pages(HandLink& l, int n, int from) {
    std::vector<std::uint64_t> out;
    for (int i = 0; i < n; ++i) {
      const auto s = open_on(l);
      EXPECT_NE(s, 0u) << "page " << i;
      auto w = qel::client::net_stream_send(*l.broker, s, row_record(from + i), 0, std::nullopt, false);
      EXPECT_TRUE(w) << "page " << i << ": " << (w ? "" : w.error().text) << said_all();
      out.push_back(s);
    }
    return out;
  }
};

TEST_F(LeftStreamsNetns, StreamsLeftOpenHoldNothingOfTheReceiversForGoodAndTheirOpenersGoingResetsThem) {
  ASSERT_NO_FATAL_FAILURE(two_members());
  ASSERT_EQ(run(b_, {"endpoint", "create", "beta"}).code, 0) << said_all();
  ASSERT_TRUE(lists(a_, b_, "beta")) << said_all();
  ASSERT_TRUE(sends_to(a_, "beta", b_, "before any page was left"));
  const auto b_daemon_pid = daemon_of(b_);
  ASSERT_TRUE(b_daemon_pid);
  const pid_t b_daemon = *b_daemon_pid;
  const auto before = footprint_of(b_daemon);
  ASSERT_GT(before.threads, 0);

  // A client that stays: more pages than A's lanes at B. B reads some of them in those
  // lanes, the rest wait for one; each brings nothing more, and B resets each after the
  // bound.
  {
    auto stays = dial_by_hand(a_, b_);
    ASSERT_TRUE(stays.broker);
    const int pages = 12;
    leave_pages(stays, pages, 0);
    ASSERT_TRUE(eventually([&] { return streams_from(b_, a_.id) >= pages; }, 60s, 100ms)) << said_all();
    EXPECT_TRUE(eventually([&] { return streams_from(b_, a_.id) == 0; }, 180s, 500ms))
        << streams_from(b_, a_.id) << " still held\n" << said_all();
    const auto log = b_.log();
    EXPECT_GE(occurrences(log, "STREAM_STALLED:"), 1) << "some waited for a lane" << said_all();
    EXPECT_GE(occurrences(log, "brought no byte for 30000 ms while it was read; reset"), 1)
        << "some were being read in a lane" << said_all();
    EXPECT_TRUE(sends_to(a_, "beta", b_, "beside pages left open"));
    EXPECT_EQ(spooled_copies(b_, "beta", "beside pages left open"), 1) << said_all();
  }

  // A client that goes: its daemon resets every page it left unfinished, and B lets
  // each go.
  const int pages = 40;
  std::vector<std::uint64_t> left;
  {
    auto goes = dial_by_hand(a_, b_);
    ASSERT_TRUE(goes.broker);
    left = leave_pages(goes, pages, 100);
    ASSERT_TRUE(eventually([&] { return streams_from(b_, a_.id) >= pages; }, 60s, 100ms)) << said_all();
  }
  EXPECT_TRUE(eventually([&] { return streams_from(b_, a_.id) == 0; }, 60s, 200ms))
      << streams_from(b_, a_.id) << " still held\n" << said_all();
  // Counted by the streams' own ids: the client that stayed above goes too, and its
  // daemon may tell of its pages any time now.
  const auto a_log = a_.log();
  for (const auto id : left) {
    EXPECT_EQ(occurrences(a_log, "STREAM_OPENER_GONE:" + std::to_string(id) + ":"), 1) << "stream " << id;
  }
  EXPECT_TRUE(sends_to(a_, "beta", b_, "after the client went"));
  EXPECT_EQ(spooled_copies(b_, "beta", "after the client went"), 1) << said_all();

  Footprint now;
  EXPECT_TRUE(eventually(
      [&] {
        now = footprint_of(b_daemon);
        return now.threads * 10 <= before.threads * 11 && now.rss_kb * 10 <= before.rss_kb * 11;
      },
      60s, 500ms))
      << "B's daemon: " << before.threads << " threads and " << before.rss_kb << " kB before, " << now.threads
      << " and " << now.rss_kb << " kB now\n"
      << said_all();
}

}  // namespace left_streams_test
