// A running daemon answers the rendezvous meet of its subnets: a joiner on the same
// machine finds it from the subnet name alone, through machine-local discovery, with
// both sides' ceremony clocks corrected by one fake NTP server on 127.0.0.1.
#include <gtest/gtest.h>

#include <fstream>

#include "client/brain_client.hpp"
#include "client/brain_requests.hpp"
#include "client/pipe_names.hpp"
#include "e2e/e2e_home.hpp"
#include "net/endpoint/peer_addr.hpp"
#include "net/pairing/meet.hpp"
#include "net/pairing/ntp.hpp"
#include "platform/clock.hpp"
#include "store/trust/subnet.hpp"
#include "support/fake_ntp.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using qel::client::BrokerClient;
using qel::e2e::eventually;

// Starts one daemon as a child process, waits until its broker reports the network as enabled, and
// then searches for it from a QUIC endpoint bound in the test process. The node id found must
// equal the one the broker reported, and the daemon's log must show its side of the meeting. Both
// processes read the time offset from the fixture's fake server, so the server and its address are
// set up before either asks for the ceremony time.
class PairMeetE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(home_.made());
    ntp_.set_offset(75);
    home_.export_env({{"XDG_RUNTIME_DIR", home_.run.string()}, {"QEL_NTP_SERVER", ntp_.address()}});
    // The correction is kept per process, so one left by an earlier test is dropped here, and
    // TearDown drops this one for the tests that follow.
    qel::net::ntp::reset_state();
    fs::create_directories(home_.home / "identity");
    qel::store::SubnetRecord lab;
    lab.name = "lab";
    // The seed goes into the daemon's store and nowhere else; the search below is given just the
    // subnet name and the step.
    lab.seed_hex = qel::store::subnet::seed_hex(qel::store::subnet::new_seed());
    lab.created = "1";
    ASSERT_TRUE(qel::store::subnet::save_store_at(home_.home / "identity" / "subnet.json", {{lab}}));
  }
  void TearDown() override {
    home_.sweep();
    qel::e2e::kill_and_reap(proc_);
    qel::net::ntp::reset_state();
  }
  std::string log() const { return qel::e2e::slurp(home_.home / "logs" / "daemon.stderr.log"); }

  qel::e2e::TempHome home_{"qel-meet-e2e"};
  qel::test::FakeNtpServer ntp_;
  std::optional<qel::platform::ChildProcess> proc_;
};

TEST_F(PairMeetE2E, JoinerFindsTheDaemonBySubnetName) {
  auto env = home_.env();
  // The daemon gets its own environment map, so the server's address is added here as well as to
  // the test process.
  env["QEL_NTP_SERVER"] = ntp_.address();
  auto o = qel::e2e::qel_options({"node", "run"}, env, qel::e2e::session_vars());
  o.null_stdio = true;
  o.new_process_group = true;
  auto child = qel::platform::spawn(o);
  ASSERT_TRUE(child) << child.error().text;
  // Moved into the fixture at once, so that TearDown ends the daemon even when a later ASSERT
  // leaves the test early.
  proc_.emplace(std::move(*child));
  auto broker = "qel-daemon-broker-" + qel::client::socket_hash_of(home_.home) + ".sock";
  std::optional<std::string> node_id;
  ASSERT_TRUE(eventually([&] {
    // Each try opens a new connection, because the daemon may not have its socket yet.
    auto b = BrokerClient::connect(broker, qel::platform::clock::now_ms());
    if (!b) return false;
    auto s = qel::client::net_status(*b);
    if (s && s->enabled && s->node_id_hex) node_id = *s->node_id_hex;
    return node_id.has_value();
  }, 30s)) << log();

  qel::net::quic::BindConfig c{qel::proto::identity::generate_keypair(), {}, {"127.0.0.1:0"}};
  auto joiner = qel::net::quic::Endpoint::bind(c);
  ASSERT_TRUE(joiner) << joiner.error().text;
  // The joiner's clock is corrected by the same server, so both keys agree on the step
  // though both system clocks are 75 s behind it.
  auto step = qel::net::ntp::ceremony_now() / 30;
  // 75 seconds are two and a half steps of 30, so the corrected step is two or three ahead: at
  // second 0 of a step 75 / 30 gives 2, at second 20 it is 95 / 30, which gives 3.
  EXPECT_GE(step, qel::platform::clock::now_secs() / 30 + 2);
  std::optional<qel::net::endpoint::PeerAddr> found;
  ASSERT_TRUE(eventually([&] {
    auto r = qel::net::meet::rendezvous_find_peer(*joiner, "lab", step);
    if (r) found = *r;
    return found.has_value();
  }, 30s, 200ms)) << log();
  EXPECT_EQ(qel::net::endpoint::hex_lower(found->id), *node_id);
  EXPECT_FALSE(qel::net::endpoint::ip_addrs(*found).empty());
  // The daemon writes its log in its own time, so the line is waited for rather than read once.
  EXPECT_TRUE(eventually([&] { return log().find("PAIR_MEET_ANSWERED:lab step=") != std::string::npos; }, 20s)) << log();
  auto l = log();
  EXPECT_NE(l.find("PAIR_MEET_UP:lab step="), std::string::npos);
  // Only the first digit is matched, which leaves room for a measured offset of 74 as well as 75.
  EXPECT_NE(l.find("NTP_TOTP_OFFSET: ceremony clock corrected by 7"), std::string::npos) << l;
}

}  // namespace
