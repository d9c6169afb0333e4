// The attachment observer's two steps over made-up snapshots: the frames linked shells
// are owed, and the away and return notices an endpoint's agent gets.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "daemon/sessions/attach_observer.hpp"
#include "daemon/sessions/output_ring.hpp"
#include "store/db/spool.hpp"
#include "store/perch/info_json.hpp"
#include "store/perch/perch.hpp"
#include "store/perch/shell_records.hpp"
#include "support/temp_home.hpp"

namespace {

namespace att = qel::daemon::attachment;
namespace fs = std::filesystem;
using K = att::Notice::Kind;

att::Snapshot one(bool controlled, std::uint32_t viewers, std::vector<std::string> nodes = {}) {
  return {{"alpha", att::AttachStatus{controlled, viewers, std::nullopt, std::move(nodes)}}};
}

TEST(AttachNotices, AwayAfterFiveUnattachedMinutesAndReturnOnTheNextAttach) {
  std::map<std::string, att::NoticeState> st;
  EXPECT_TRUE(att::step_notices(one(false, 0), st, 1000).empty());
  EXPECT_TRUE(att::step_notices(one(false, 0), st, 1000 + 299999).empty());
  EXPECT_EQ(att::step_notices(one(false, 0), st, 1000 + 300000), (std::vector<att::Notice>{{K::Away, "alpha"}}));
  EXPECT_TRUE(att::step_notices(one(false, 0), st, 1000 + 900000).empty());  // once per period
  EXPECT_EQ(att::step_notices(one(false, 1), st, 1000 + 900001), (std::vector<att::Notice>{{K::Return, "alpha"}}));
  EXPECT_TRUE(att::step_notices(one(false, 1), st, 1000 + 900002).empty());

  // Attached again before five minutes: nothing, and the timing starts afresh.
  std::map<std::string, att::NoticeState> st2;
  (void)att::step_notices(one(false, 0), st2, 0);
  EXPECT_TRUE(att::step_notices(one(true, 0), st2, 200000).empty());
  (void)att::step_notices(one(false, 0), st2, 250000);
  EXPECT_TRUE(att::step_notices(one(false, 0), st2, 500000).empty());
  EXPECT_EQ(att::step_notices(one(false, 0), st2, 550000).size(), 1u);

  // An endpoint that leaves the snapshot forgets its timing.
  (void)att::step_notices({}, st2, 560000);
  EXPECT_TRUE(st2.empty());
}

TEST(AttachNotices, ANoticeLandsInTheEndpointsSpool) {
  qel::test::TempHome home;
  fs::create_directories(home.perch("alpha"));
  att::deliver_notice({K::Away, "alpha"});
  auto rows = qel::store::spool::list_undelivered(home.perch("alpha"));
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_NE((*rows)[0].body.find("withhold it until a controller or viewer attaches"), std::string::npos);
}

class AttachFrames : public ::testing::Test {
 protected:
  void SetUp() override {
    vunery_ = home_.path() / "vunery";
    auto dir = qel::store::perch::shell_dir(vunery_, "alpha", "sh-1");
    fs::create_directories(dir);
    qel::store::ShellInfo info;
    info.owner = "alpha";
    info.status = "online";
    ASSERT_TRUE(qel::store::shellinfo::write_info(dir, info));
    token("0123456789abcdef0123456789abcdef");
  }
  void token(const std::string& t) {
    std::ofstream(qel::store::perch::shell_dir(vunery_, "alpha", "sh-1") / "link.token") << t;
  }
  std::vector<att::Frame> scan(const att::Snapshot& s) { return att::push_shell_frames(s, vunery_, last_); }

  qel::test::TempHome home_;
  fs::path vunery_;
  att::LastSent last_;
};

TEST_F(AttachFrames, FullFramesFirstThenOnlyChangesNamingTheOneNodeThatChanged) {
  const std::string a(64, 'a'), b(64, 'b');
  auto f = scan(one(false, 1, {a}));
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].payload.find("changed="), std::string::npos) << f[0].payload;
  EXPECT_TRUE(scan(one(false, 1, {a})).empty());

  f = scan(one(false, 2, {a, b}));  // B joins A
  ASSERT_EQ(f.size(), 1u);
  EXPECT_NE(f[0].payload.find("viewer-nodes=\"" + a + "," + b + "\""), std::string::npos) << f[0].payload;
  EXPECT_NE(f[0].payload.find("changed=\"" + b + "\""), std::string::npos) << f[0].payload;

  f = scan(one(false, 3, {a, a, b}));  // a second viewer from A
  ASSERT_EQ(f.size(), 1u);
  EXPECT_NE(f[0].payload.find("changed=\"" + a + "\""), std::string::npos) << f[0].payload;

  f = scan(one(true, 3, {a, a, b}));  // only the controller changed
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].payload.find("changed="), std::string::npos) << f[0].payload;

  token("fedcba9876543210fedcba9876543210");  // a rotated token gets a full frame
  f = scan(one(true, 3, {a, a, b}));
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].token, "fedcba9876543210fedcba9876543210");
}

// The loop: a scan at start, then one for every presence change, such as a session
// hosted while none was (when the observer otherwise sleeps); the stop ends it.
TEST(AttachObserverLoop, EachPresenceChangeIsScanned) {
  qel::test::TempHome home;
  std::mutex mu;
  std::condition_variable cv;
  int scans = 0;
  auto source = [&] {
    std::lock_guard g(mu);
    ++scans;
    cv.notify_all();
    return att::Snapshot{};
  };
  auto scanned = [&](int n) {
    std::unique_lock g(mu);
    return cv.wait_for(g, std::chrono::seconds(60), [&] { return scans >= n; });
  };
  std::jthread observer([&](std::stop_token st) { att::run_observer(st, source); });
  ASSERT_TRUE(scanned(1));
  for (int n = 2; n <= 4; ++n) {
    qel::daemon::sessionhost::mark_presence_dirty();
    ASSERT_TRUE(scanned(n)) << "no scan after presence change " << n - 1;
  }
  observer.request_stop();
  observer.join();
}

}  // namespace
