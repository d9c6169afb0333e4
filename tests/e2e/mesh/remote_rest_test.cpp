// Resting an endpoint across nodes: A suspends and wakes B's endpoint through its own
// daemon, which carries the verb to B over a mesh stream; B's brain moves the endpoint
// and answers with the edge it took.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "e2e/mesh/pump_nodes.hpp"
#include "store/perch/info_json.hpp"

namespace {

using namespace std::chrono_literals;
using qel::e2e::eventually;

class RemoteRest : public qel::e2e::TwoNodes {
 protected:
  std::optional<std::string> rest_state_on_b(const std::string& id) {
    auto rec = qel::store::info_json::read(b_.home / "vunery" / id);
    return rec ? rec->rest_state : std::nullopt;
  }
};

TEST_F(RemoteRest, SuspendAndWakeReachTheEndpointOnItsNode) {
  ASSERT_NO_FATAL_FAILURE(pair_up());
  ASSERT_EQ(qel_on(b_, {"endpoint", "create", "beta"}).code, 0);
  ASSERT_TRUE(a_lists("beta")) << a_.log() << "\n" << b_.log();
  const std::string at = "beta@" + b_.id.substr(0, 12);

  // No session holds an endpoint made and never started: B's liveness pass, every few
  // seconds, takes it for a dead harness and suspends it, which on a loaded machine may
  // come before a verb from A. Each edge is then told as B took it.
  const auto judged = [&] { return b_.judged_dead("beta"); };
  auto s = qel_on(a_, {"endpoint", "suspend", at});
  EXPECT_EQ(s.code, 0) << s.out << s.err << "\n" << b_.log();
  if (s.err.find("NO_EDGE:" + at + " (already in the target state) at ") != std::string::npos) {
    EXPECT_TRUE(eventually([&] { return judged() > 0; }, 30s)) << s.err << "\n" << b_.log();
  } else {
    EXPECT_NE(s.err.find("SUSPENDED:" + at + " (Suspended) at "), std::string::npos) << s.err;
  }
  // B is named as the listings name it, never by its whole key.
  EXPECT_EQ(s.err.find(b_.id), std::string::npos) << s.err;
  EXPECT_EQ(rest_state_on_b("beta"), "suspended");

  const auto before_wake = judged();
  auto w = qel_on(a_, {"endpoint", "wake", at});
  EXPECT_EQ(w.code, 0) << w.out << w.err;
  EXPECT_NE(w.err.find("WOKE:" + at + " (Active) at "), std::string::npos) << w.err;
  EXPECT_EQ(w.err.find(b_.id), std::string::npos) << w.err;
  if (rest_state_on_b("beta") != "active") {
    EXPECT_TRUE(eventually([&] { return judged() > before_wake; }, 30s)) << b_.log();
  }

  // A node the endpoint's rules refuse on WAKE is told so.
  ASSERT_NO_FATAL_FAILURE(deny_on(b_, "beta", a_, {"WAKE"}));
  auto refused = qel_on(a_, {"endpoint", "wake", at});
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.err.find("WOKE_REFUSED:" + at + ": "), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("WOKE_REFUSED:" + at + ": refused by "), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("'s access rules (WAKE)\n"), std::string::npos) << refused.err;

  // An endpoint no subnet lists is not carried anywhere.
  auto none = qel_on(a_, {"endpoint", "wake", "nosuch@" + b_.id.substr(0, 12)});
  EXPECT_EQ(none.code, 1);
  EXPECT_NE(none.err.find("NO_ENDPOINT:nosuch@"), std::string::npos) << none.err;
}

}  // namespace
