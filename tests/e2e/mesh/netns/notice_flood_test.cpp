// Notices past what one record of the local pipe holds, issued on A, machines in network
// namespaces of their own: eighteen of 1,000,000 bytes (two of them control bytes, six
// times as long on the wire), then a small one and a dismissal. All reach B within a
// minute, the large ones byte for byte, and A's pump says no frame was too large. A body
// of exactly the notice bound travels too; one byte past it stays nowhere.
//
// Makes the namespaces with ip(8) and removes them at the end; skipped without the
// rights to.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "client/notif/notif_post.hpp"
#include "e2e/mesh/netns/machines_netns.hpp"
#include "store/db/notif_store.hpp"

namespace notice_flood_test {

using namespace std::chrono_literals;
using qel::e2e::eventually;

class NoticeFloodNetns : public qel::e2e::TwoMachinesNetns {};

// A process's anonymous resident kilobytes, from /proc; 0 once it is gone.
long anon_kb_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("RssAnon:")) return std::stol(line.substr(8));
  return 0;
}

// A node's brain and the daemon it runs under.
std::optional<std::pair<pid_t, pid_t>> daemon_and_brain(const qel::e2e::MeshNode& n) {
  auto brain = n.brain_pid();
  if (!brain) return std::nullopt;
  std::ifstream in("/proc/" + std::to_string(*brain) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("PPid:")) return std::pair{static_cast<pid_t>(std::stol(line.substr(5))), *brain};
  return std::nullopt;
}

// A body of `n` bytes, told apart by `tag`, neither starting nor ending with white space.
std::string body_of(std::size_t n, int tag, char fill) {
  std::string out = "notice " + std::to_string(tag) + " ";
  out += std::string(n - out.size() - 1, fill);
  return out + "z";
}

TEST_F(NoticeFloodNetns, ASmallNoticeAndADismissalReachTheOtherMachineAfterEighteenLargeOnes) {
  ASSERT_NO_FATAL_FAILURE(pair_over_link());
  std::map<std::string, std::string> large;  // id -> body
  for (int i = 0; i < 18; ++i) {
    const auto body = body_of(1'000'000, i, i % 9 == 4 ? '\x01' : 'q');
    const auto id = notify_on_a(body);
    ASSERT_FALSE(id.empty()) << said();
    large.emplace(id, body);
  }
  const std::string small = "after eighteen large notices";
  const auto small_id = notify_on_a(small);
  ASSERT_FALSE(small_id.empty()) << said();
  const auto dismissed_id = large.begin()->first;
  auto dismissed = run(a_, {"notif", "dismiss", dismissed_id});
  ASSERT_EQ(dismissed.code, 0) << dismissed.err << said();

  // The pages cross side by side, so the rows may come in any order: all are waited for.
  const auto arrived = [&] {
    const auto on_b = notices_on(b_);
    auto s = on_b.find(small_id);
    auto d = on_b.find(dismissed_id);
    for (const auto& [id, _] : large)
      if (!on_b.count(id)) return false;
    return s != on_b.end() && s->second.body == small && d != on_b.end() && d->second.dismissed;
  };
  EXPECT_TRUE(eventually(arrived, 60s, 250ms)) << said();
  const auto on_b = notices_on(b_);
  for (const auto& [id, body] : large) {
    auto row = on_b.find(id);
    ASSERT_NE(row, on_b.end()) << id << said();
    EXPECT_TRUE(row->second.body == body) << id << ": " << row->second.body.size() << " bytes on B";
  }
  EXPECT_FALSE(has(a_.log(), "frame too large")) << said();
}

// The notice body's bound over the whole road: a body of exactly the bound, of text and
// of control bytes (six times as long on the wire), reaches B byte for byte; one byte past
// it is refused on A in words that say nothing was stored, and neither machine keeps it.
TEST_F(NoticeFloodNetns, ABodyAtTheBoundReachesTheOtherMachineAndOnePastItIsKeptNowhere) {
  ASSERT_NO_FATAL_FAILURE(pair_over_link());
  const std::size_t bound = qel::client::notif::kNoticeBodyMax;
  std::map<std::string, std::string> within;  // id -> body
  for (const auto& body : {body_of(bound, 1, 'q'), body_of(bound, 2, '\x01')}) {
    const auto id = notify_on_a(body);
    ASSERT_FALSE(id.empty()) << said();
    within.emplace(id, body);
  }
  const auto past = body_of(bound + 1, 3, 'q');
  auto refused = run(a_, {"subnet", "notify", "--target", "lab", "--from", "tester"}, past);
  EXPECT_EQ(refused.code, 1) << refused.err;
  EXPECT_TRUE(has(refused.err, "TOO_LARGE: notice body is " + std::to_string(bound + 1) + " bytes; the limit is " +
                                   std::to_string(bound) + " (nothing was stored)"))
      << refused.err;
  // A notice issued after the refusal comes after it on the road too.
  const std::string later = "after the refused notice";
  const auto later_id = notify_on_a(later);
  ASSERT_FALSE(later_id.empty()) << said();
  const auto arrived = [&] {
    const auto on_b = notices_on(b_);
    for (const auto& [id, _] : within)
      if (!on_b.count(id)) return false;
    return on_b.count(later_id) == 1;
  };
  EXPECT_TRUE(eventually(arrived, 60s, 250ms)) << said();
  const auto on_b = notices_on(b_);
  for (const auto& [id, body] : within) {
    auto row = on_b.find(id);
    ASSERT_NE(row, on_b.end()) << id << said();
    EXPECT_TRUE(row->second.body == body) << id << ": " << row->second.body.size() << " bytes on B";
  }
  for (const auto* node : {&a_, &b_})
    for (const auto& [id, row] : notices_on(*node)) EXPECT_NE(row.body.size(), past.size()) << id;
}

// Eighteen notices of 1,000,000 bytes from A to B: once B holds them all, each node's
// daemon (the streams' buffers they crossed in) and brain (the pages) gives back what the
// flood took, back within a fifth of what it held before, and a few MB.
TEST_F(NoticeFloodNetns, WhatAFloodTookOfTheDaemonsAndTheBrainsGoesBackOnceItIsOver) {
  ASSERT_NO_FATAL_FAILURE(pair_over_link());
  ASSERT_FALSE(notify_on_a("before the flood").empty()) << said();
  ASSERT_TRUE(eventually([&] { return notices_on(b_).size() == 1; }, 60s, 250ms)) << said();
  struct Seen {
    std::string what;
    pid_t pid;
    long before_kb;
  };
  std::vector<Seen> procs;
  for (auto* n : {&a_, &b_}) {
    auto pids = daemon_and_brain(*n);
    ASSERT_TRUE(pids) << n->name << said();
    procs.push_back({n->name + "'s daemon", pids->first, anon_kb_of(pids->first)});
    procs.push_back({n->name + "'s brain", pids->second, anon_kb_of(pids->second)});
  }
  for (int i = 0; i < 18; ++i) ASSERT_FALSE(notify_on_a(body_of(1'000'000, i, 'q')).empty()) << said();
  ASSERT_TRUE(eventually([&] { return notices_on(b_).size() == 19; }, 120s, 250ms)) << said();
  for (const auto& p : procs) {
    long now = 0;
    EXPECT_TRUE(eventually(
        [&] {
          now = anon_kb_of(p.pid);
          return now > 0 && now * 5 <= p.before_kb * 6 + 4 * 5 * 1024;
        },
        90s, 500ms))
        << p.what << ": " << p.before_kb << " kB before the flood, " << now << " kB after it\n"
        << said();
  }
}

}  // namespace notice_flood_test
