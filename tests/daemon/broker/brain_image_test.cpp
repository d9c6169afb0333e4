// What the broker says about the daemon's own processes: its image, the image the
// current brain announced, the planned restart flag and the stall-eviction count.
#include <gtest/gtest.h>

#include <unistd.h>

#include "client/brain_requests.hpp"
#include "daemon/broker/brain_image.hpp"
#include "daemon/session_fixture.hpp"
#include "daemon/sessions/attach.hpp"
#include "platform/io_error.hpp"

#include <nlohmann/json.hpp>

using namespace qel;
using namespace qel::daemon;
using namespace qel::daemon::testing;

namespace {

class BrainImage : public SessionBrokerTest {
 protected:
  void SetUp() override {
    SessionBrokerTest::SetUp();
    register_brain_image_handlers(*broker_);
    saved_ = current_brain_generation().load();
    current_brain_generation().store(0);
  }
  void TearDown() override {
    current_brain_generation().store(saved_);
    SessionBrokerTest::TearDown();
  }
  std::uint64_t saved_ = 0;
};

TEST_F(BrainImage, BrokerImageNamesTheDaemonProcessTwice) {
  auto c = client();
  auto img = client::broker_image(c);
  ASSERT_TRUE(img) << img.error().text;
  ASSERT_TRUE(*img);
  EXPECT_EQ((*img)->version, program_version);
  EXPECT_EQ((*img)->supervisor_pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ((*img)->broker_pid, (*img)->supervisor_pid);
}

TEST_F(BrainImage, OnlyTheCurrentGenerationRecordsItsImage) {
  auto c = client();
  // Nothing launched yet: no announce counts.
  EXPECT_FALSE(client::announce_coordinator_image(c, "1.0.0", 0).value());
  EXPECT_EQ(client::coordinator_image(c).value(), std::nullopt);

  // The supervisor launched generation 4 (its value is the generation plus one).
  current_brain_generation().store(5);
  EXPECT_FALSE(client::announce_coordinator_image(c, "0.9.0", 3).value());
  EXPECT_TRUE(client::announce_coordinator_image(c, "1.0.0", 4).value());
  EXPECT_EQ(client::coordinator_image(c).value(), std::optional<std::string>("1.0.0"));
  // A late announce of an older brain leaves the record alone.
  EXPECT_FALSE(client::announce_coordinator_image(c, "0.9.0", 3).value());
  EXPECT_EQ(client::coordinator_image(c).value(), std::optional<std::string>("1.0.0"));

  // Right after a restart the old record is no longer reported.
  current_brain_generation().store(6);
  EXPECT_EQ(client::coordinator_image(c).value(), std::nullopt);
  EXPECT_FALSE(client::announce_coordinator_image(c, "1.0.0", 4).value());
  EXPECT_EQ(client::coordinator_image(c).value(), std::nullopt);
  EXPECT_TRUE(client::announce_coordinator_image(c, "1.1.0", 5).value());
  EXPECT_EQ(client::coordinator_image(c).value(), std::optional<std::string>("1.1.0"));
}

TEST_F(BrainImage, AnAnnounceThatDoesNotReadIsRefusedNotAnError) {
  // Generation 4 is current; a missing generation reads as 0, which never is.
  current_brain_generation().store(5);
  auto c = client();
  for (const char* payload : {R"({"version":"1.0.0"})", R"({"version":7,"generation":0})", "null"}) {
    SCOPED_TRACE(payload);
    ASSERT_TRUE(send<wire::msg::CoordinatorImageAnnounce>(c, proto::json::JsonValue(nlohmann::ordered_json::parse(payload))));
    auto r = c.read_frame(std::chrono::steady_clock::now() + 10s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->kind, wire::msg::CoordinatorImageAnnounceReply::kind);
    EXPECT_EQ(r->payload.get(), nlohmann::ordered_json::parse(R"({"accepted":false})"));
  }
  EXPECT_EQ(client::coordinator_image(c).value(), std::nullopt);
}

TEST_F(BrainImage, BrainRestartRaisesTheSupervisorFlagOnlyWithALink) {
  auto c = client();
  EXPECT_FALSE(client::request_brain_restart(c).value());

  auto flag = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(set_supervisor_link(*broker_, flag));
  EXPECT_FALSE(set_supervisor_link(*broker_, std::make_shared<std::atomic<bool>>(false)));
  EXPECT_TRUE(client::request_brain_restart(c).value());
  EXPECT_TRUE(flag->load());
  // Raised again before the supervisor saw it: still honoured, still one flag.
  EXPECT_TRUE(client::request_brain_restart(c).value());
  EXPECT_TRUE(flag->load());
}

TEST_F(BrainImage, StallEvictsCountsEveryEviction) {
  auto c = client();
  auto before = stall_evicts(c);
  ASSERT_TRUE(before && *before);
  (void)sessionhost::note_stall_evict(1, 1, platform::io_error(platform::IoKind::TimedOut, "write overran"));
  (void)sessionhost::note_stall_evict(1, 2, platform::io_error(platform::IoKind::TimedOut, "write overran"));
  auto after = stall_evicts(c);
  ASSERT_TRUE(after && *after);
  EXPECT_EQ((*after)->count, (*before)->count + 2);
  EXPECT_GT((*after)->last_ms, 0u);
}

}  // namespace
