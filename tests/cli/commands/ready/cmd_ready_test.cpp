/*
 * Brings an endpoint up in a temporary home and follows its messages through three stages: those
 * queued beforehand, one pushed while it listens, and the release that takes its address out of
 * the registry. A second test checks that a malformed id is refused before anything is written to
 * disk.
 */
#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "cli/commands/ready/cmd_ready.hpp"
#include "cli/home.hpp"
#include "live/perch.hpp"
#include "store/db/registry.hpp"
#include "store/perch/info_json.hpp"
#include "store/perch/perch.hpp"
#include "store/db/spool.hpp"

namespace qel::cli {
namespace {

namespace fs = std::filesystem;

TEST(Ready, BringupWritesThePerchAndHandsOverTheBacklog) {
  testing::TempHome home;
  ::setenv("VUN_SESSION_ID", "s-1", 1);
  const auto dir = store::perch::endpoint_dir("bob");
  // Both are queued before the bring-up, which makes them backlog; they must come out in this
  // order.
  ASSERT_TRUE(store::spool::enqueue(dir, "alice", "first"));
  ASSERT_TRUE(store::spool::enqueue(dir, "carol", "second"));
  auto up = live::perch_bringup("bob", std::nullopt);
  ::unsetenv("VUN_SESSION_ID");
  ASSERT_TRUE(up) << up.error();
  EXPECT_TRUE(fs::exists(store::perch::ready_marker_path("bob")));
  auto rec = store::info_json::read(dir);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->session_id, "s-1");
  EXPECT_EQ(rec->state, "ready_agent");
  EXPECT_EQ(up->take_backlog(), (std::vector<live::Delivery>{{"alice", "first"}, {"carol", "second"}}));
  // The backlog was already taken from `up`, so a second drain must not deliver it again.
  EXPECT_TRUE(live::drain_backlog(*up).empty());
  EXPECT_TRUE(store::registry::lookup_address("bob", store::perch::vunery_dir()));

  // A live delivery arrives through the registered listener.
  std::jthread pusher([] { live::push_frame("bob", "dave", "live one", store::perch::vunery_dir()); });
  std::optional<live::Frame> got;
  // The push runs on its own thread and may land after the first poll, so up to 20 empty polls are
  // allowed.
  for (int i = 0; i < 20 && !got; ++i) got = live::poll_perch(*up);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->sender, "dave");
  EXPECT_EQ(got->body, "live one");
  live::release_perch(*up);
  EXPECT_FALSE(store::registry::lookup_address("bob", store::perch::vunery_dir()));
}

TEST(Ready, RefusesAnIdThatIsNotAnEndpointId) {
  testing::TempHome home;
  for (const char* bad : {"../x", "a/b", ""}) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(cmd_ready(bad, true, std::nullopt), 1);
    auto err = ::testing::internal::GetCapturedStderr();
    // For the empty id the expected start is "READY_FAIL:: ".
    EXPECT_EQ(err.rfind("READY_FAIL:" + std::string(bad) + ": ", 0), 0u) << err;
  }
  // Endpoint directories lie under `vunery`, so "../x" used as a path would have made `x` directly
  // in the home.
  EXPECT_FALSE(fs::exists(home.path() / "x"));
  EXPECT_FALSE(fs::exists(home.path() / "vunery"));
}

}  // namespace
}  // namespace qel::cli
