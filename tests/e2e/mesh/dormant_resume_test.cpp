// An endpoint at rest after a remote attach let it go: B hosts beta on the stand-in
// harness (its session binds to the endpoint), A attaches with control and detaches,
// which leaves beta dormant on B. B's daemon then restarts, which does not bring a
// dormant endpoint back; `endpoint resume` on B does, and both nodes list it as up.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "e2e/mesh/mesh_stream.hpp"
#include "e2e/mesh/pump_nodes.hpp"
#include "store/perch/info_json.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace msg = qel::wire::msg;
using qel::e2e::AttachStream;
using qel::e2e::eventually;

class DormantResume : public qel::e2e::TwoNodes {
 protected:
  void SetUp() override {
    TwoNodes::SetUp();
    // The stand-in harness runs `qel` by name: the binary under test.
    env_.set("PATH", qel::e2e::path_with_qel_first());
  }

  std::string rest_on_b() {
    auto r = qel::store::info_json::read(b_.home / "vunery" / "beta");
    return r && r->rest_state ? *r->rest_state : "";
  }

  // The status A's roster snapshot holds for B's beta.
  std::string status_on_a() {
    std::ifstream in(identity(a_) / "registry" / "ops.json");
    auto snap = nlohmann::json::parse(in, nullptr, false);
    if (!snap.is_object()) return "";
    for (const auto& row : snap.value("by_id", nlohmann::json::object()).value("beta", nlohmann::json::array()))
      if (row.value("node", "") == b_.id) return row.value("status", "");
    return "";
  }

  // The listing line of beta in `on`'s `endpoint list`, or its totals line when none.
  std::string listed(const Node& on) {
    std::istringstream in(qel_on(on, {"endpoint", "list"}).out);
    std::string total;
    for (std::string line; std::getline(in, line);) {
      if (line.find(" beta ") != std::string::npos) return line;
      if (line.find("Total:") != std::string::npos) total = line;
    }
    return total;
  }

  // A control attach from A to beta, taken up by B, then let go.
  void attach_and_detach() {
    auto opened = qel::e2e::open_attach(a_.broker_name(), b_.id, msg::AttachIntent::Control, "beta");
    ASSERT_TRUE(opened);
    AttachStream& s = *opened;
    // B wakes the endpoint when the controls are taken.
    ASSERT_TRUE(eventually([&] { return rest_on_b() == "active"; }, 30s, 100ms)) << b_.log();
    ASSERT_TRUE(qel::client::net_stream_send(s.brain(), s.id(), "", 0, std::nullopt, true));
    std::size_t records = 0;
    ASSERT_TRUE(s.await_end(&records)) << b_.log();
  }
};

TEST_F(DormantResume, AResumedEndpointIsAwakeAndListedUpOnBothNodes) {
  ASSERT_NO_FATAL_FAILURE(pair_up());
  ASSERT_EQ(qel_on(b_, {"adapter", "add", (fs::path(QEL_TEST_FIXTURES) / "standin").string()}).code, 0);
  ASSERT_EQ(qel_on(b_, {"endpoint", "create", "beta", "--adapter", "standin"}).code, 0);
  auto started = qel_on(b_, {"endpoint", "start", "beta"});
  ASSERT_EQ(started.code, 0) << started.err;
  ASSERT_TRUE(a_lists_hosted("beta")) << a_.log() << "\n" << b_.log();
  ASSERT_TRUE(eventually([&] { return status_on_a() == "Active"; }, 60s, 250ms)) << status_on_a();

  ASSERT_NO_FATAL_FAILURE(attach_and_detach());
  ASSERT_TRUE(eventually([&] { return rest_on_b() == "dormant"; }, 30s, 100ms)) << rest_on_b() << "\n" << b_.log();

  // The restart ends the session; a dormant endpoint is not brought back by it, and
  // A no longer lists it as up.
  b_.stop();
  std::string why;
  ASSERT_TRUE(b_.start(&why)) << why;
  ASSERT_TRUE(eventually([&] { return listed(b_).find("OFFLINE") != std::string::npos; }, 60s, 250ms)) << listed(b_);
  ASSERT_TRUE(eventually([&] { return status_on_a() == "Suspended"; }, 60s, 250ms)) << status_on_a();
  std::printf("[ before   ] B: %s\n[ before   ] A: %s\n", listed(b_).c_str(), listed(a_).c_str());

  auto resumed = qel_on(b_, {"endpoint", "resume", "beta"});
  ASSERT_EQ(resumed.code, 0) << resumed.err;
  EXPECT_NE(resumed.err.find("ENDPOINT_RUN:beta adapter=standin session="), std::string::npos) << resumed.err;
  // Brought back up, it is awake, and said so to A.
  EXPECT_EQ(rest_on_b(), "active");
  EXPECT_TRUE(eventually([&] { return status_on_a() == "Active"; }, 60s, 250ms)) << status_on_a();
  EXPECT_TRUE(eventually([&] { return listed(b_).find("ONLINE") != std::string::npos; }, 60s, 250ms)) << listed(b_);
  EXPECT_TRUE(eventually([&] { return listed(a_).find("ONLINE") != std::string::npos; }, 60s, 250ms)) << listed(a_);
  std::printf("[ after    ] B: %s\n[ after    ] A: %s\n", listed(b_).c_str(), listed(a_).c_str());

  // A live session is not spawned again, and its rest state is left as it is.
  auto again = qel_on(b_, {"endpoint", "resume", "beta"});
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_NE(again.err.find("ENDPOINT_ALREADY_LIVE:beta"), std::string::npos) << again.err;
}

}  // namespace
