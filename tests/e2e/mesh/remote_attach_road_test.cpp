// The road a remote attach takes on the hosting node B: B's daemon serves the stream
// itself, from the session's output seat to the stream and from the stream to the
// session's input. The same rules hold on it as on the brain's relay that an older B
// runs (played here with QEL_TEST_ATTACH_VIA_BRAIN): the access rules, and the control
// lease between two controlling streams of one peer.
#include <gtest/gtest.h>

#include <signal.h>

#include "e2e/mesh/mesh_stream.hpp"
#include "e2e/mesh/pump_nodes.hpp"
#include "proto/json_build.hpp"
#include "wire/local/attach_record.hpp"
#include "wire/mesh/cross_node.hpp"

namespace {

using namespace std::chrono_literals;
namespace msg = qel::wire::msg;
using qel::e2e::AttachStream;
using qel::e2e::eventually;

enum class Road { Daemon, Brain };

class AttachRoad : public qel::e2e::TwoNodes, public ::testing::WithParamInterface<Road> {
 protected:
  void SetUp() override {
    if (GetParam() == Road::Brain) env_.set("QEL_TEST_ATTACH_VIA_BRAIN", "1");
    TwoNodes::SetUp();
  }

  void host_beta() { host_on_b("beta"); }

  std::optional<AttachStream> open(msg::AttachIntent intent, std::uint64_t gen) {
    auto opened = qel::e2e::open_mesh_stream(a_.broker_name(), b_.id);
    if (!opened) return std::nullopt;
    AttachStream a(std::move(opened->first), opened->second);
    msg::attach::Request req;
    req.intent = intent;
    req.endpoint_id = "beta";
    req.gen = gen;
    if (!a.send({req})) return std::nullopt;
    if (!qel::client::net_stream_subscribe(a.brain(), a.id(), 0)) return std::nullopt;
    return a;
  }

  static bool has_displaced(const AttachStream& s) {
    for (const auto& r : s.records())
      if (std::holds_alternative<msg::attach::Displaced>(r.v)) return true;
    return false;
  }
};

// One peer, two controlling streams: the newer generation takes the lease and the older
// stream is told it was displaced and ends; a stream of a generation older than the
// lease is refused with nothing; only the lease holder's keys reach the shell.
TEST_P(AttachRoad, TheNewerGenerationHoldsTheLease) {
  ASSERT_NO_FATAL_FAILURE(host_beta());
  const std::uint64_t gen = qel::platform::clock::now_ms();
  auto first = open(msg::AttachIntent::Control, gen);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->await_output("qel$")) << first->output() << "\n" << b_.log();

  auto second = open(msg::AttachIntent::Control, gen + 1000);
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->await_output("qel$")) << second->output() << "\n" << b_.log();
  std::size_t seen = 0;
  ASSERT_TRUE(first->await_end(&seen)) << b_.log();
  EXPECT_TRUE(has_displaced(*first)) << b_.log();

  auto older = open(msg::AttachIntent::Control, gen - 1000);
  ASSERT_TRUE(older);
  std::size_t refused = 0;
  ASSERT_TRUE(older->await_end(&refused)) << b_.log();
  EXPECT_EQ(refused, 0u);
  EXPECT_TRUE(older->output().empty());

  (void)older->type("echo old''er-typed\n");
  ASSERT_TRUE(second->type("echo sec''ond-typed\n"));
  ASSERT_TRUE(second->await_output("second-typed")) << second->output();
  EXPECT_EQ(second->output().find("older-typed"), std::string::npos) << second->output();
}

// Refused control gets the refusal as its one record; viewing, which asks only RC_VIEW,
// still shows the session.
TEST_P(AttachRoad, TheAccessRulesRefuseControlButLetAViewerWatch) {
  ASSERT_NO_FATAL_FAILURE(host_beta());
  ASSERT_NO_FATAL_FAILURE(deny_on(b_, "beta", a_, {"RC_ATTACH"}));
  auto ctl = open(msg::AttachIntent::Control, qel::platform::clock::now_ms());
  ASSERT_TRUE(ctl);
  std::size_t records = 0;
  ASSERT_TRUE(ctl->await_end(&records)) << b_.log();
  ASSERT_EQ(ctl->records().size(), 1u) << b_.log();
  EXPECT_EQ(ctl->records()[0].v, (msg::AttachRecord::Variant{msg::attach::Notice{
                                     "refused by the receiving node's access rules (RC_ATTACH)", true}}));
  auto view = open(msg::AttachIntent::Viewer, 0);
  ASSERT_TRUE(view);
  ASSERT_TRUE(view->await_output("qel$")) << view->output() << "\n" << b_.log();
}

INSTANTIATE_TEST_SUITE_P(Roads, AttachRoad, ::testing::Values(Road::Daemon, Road::Brain),
                         [](const auto& info) { return info.param == Road::Daemon ? "Daemon" : "Brain"; });

class AttachServedByTheDaemon : public AttachRoad {};

// With B's brain held stopped the whole attach still goes: the keys reach the shell and
// its answer comes back, and B's stream listing, which the brain's dispatcher reads,
// never shows the stream.
TEST_P(AttachServedByTheDaemon, NeedsNoBrain) {
  ASSERT_NO_FATAL_FAILURE(host_beta());
  auto brain = b_.brain_pid();
  ASSERT_TRUE(brain) << b_.log();
  qel::e2e::HeldStill still(*brain);
  ASSERT_TRUE(still.held());

  auto ctl = open(msg::AttachIntent::Control, qel::platform::clock::now_ms());
  ASSERT_TRUE(ctl);
  ASSERT_TRUE(ctl->await_output("qel$")) << ctl->output() << "\n" << b_.log();
  ASSERT_TRUE(ctl->type("echo no''-brain\n"));
  ASSERT_TRUE(ctl->await_output("no-brain")) << ctl->output() << "\n" << b_.log();

  auto b = qel::client::BrokerClient::connect(b_.broker_name(), qel::platform::clock::now_ms());
  ASSERT_TRUE(b);
  auto rows = qel::client::net_streams(*b);
  ASSERT_TRUE(rows);
  for (const auto& row : rows->streams) {
    auto opener = qel::client::net_stream_opener(*b, row.stream_id);
    if (!opener || !*opener) continue;
    auto first = qel::proto::json::parse_value(**opener);
    EXPECT_FALSE(first && qel::wire::classify_stream(*first) == qel::wire::StreamKind::Attach)
        << "stream " << row.stream_id << " listed: " << **opener;
  }
}

INSTANTIATE_TEST_SUITE_P(Roads, AttachServedByTheDaemon, ::testing::Values(Road::Daemon),
                         [](const auto&) { return "Daemon"; });

}  // namespace
