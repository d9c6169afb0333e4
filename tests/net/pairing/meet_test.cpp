// The rendezvous meet over real loopback QUIC endpoints: a member's meet server and a
// joiner's probes, found through the machine-local discovery directory.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "net/endpoint/endpoint.hpp"
#include "net/pairing/meet.hpp"
#include "net/pairing/meet_server.hpp"
#include "net/pairing/totp.hpp"
#include "net/quic/quic_test_util.hpp"
#include "store/serving/subnet_detachments.hpp"
#include "store/trust/roster.hpp"
#include "store/trust/subnet.hpp"
#include "support/env.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

namespace qel::net::meet {
namespace {

using namespace quic::testing;
using proto::identity::generate_keypair;
using std::chrono::milliseconds;
using quic::Bytes;

constexpr std::uint64_t kStep = 1000;

quic::BindConfig announced(const proto::identity::KeyPair& key, std::vector<std::string> alpns) {
  quic::BindConfig c{key, std::move(alpns), {"127.0.0.1:0"}};
  c.discovery = true;
  return c;
}

quic::NodeId meet_id(std::string_view subnet, std::uint64_t step) {
  return totp::rendezvous_keypair(pairing::rendezvous_id(subnet, step)).public_key().bytes();
}

// A raw probe: `size` bytes, then the send side finished; the reply bytes, if any.
std::optional<Bytes> raw_probe(quic::Endpoint& ep, const quic::NodeId& id, std::size_t size) {
  auto conn = ep.connect(id, {}, "qel-core/pair-meet/0", soon());
  if (!conn) return std::nullopt;
  auto bi = conn->open_bi(soon());
  if (!bi) return std::nullopt;
  if (size > 0 && !bi->send.write_all(Bytes(size, 1), soon())) return std::nullopt;
  if (!bi->send.finish()) return std::nullopt;
  auto reply = bi->recv.read_to_end(8192, soon());
  conn->close(0, "met");
  if (!reply) return std::nullopt;
  return *reply;
}

// A member (a state home with subnets, its node endpoint and meet server on a clock the
// test sets) and a joiner's endpoint, in one private runtime directory.
class MeetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home = test::make_daemon_home(dir.path(), env);
    env.set("QEL_NTP_SERVER", "off");
    store::SubnetStore subnets;
    ASSERT_TRUE(store::subnet::create(subnets, "lab", std::nullopt));
    ASSERT_TRUE(store::subnet::create(subnets, "lab2", std::nullopt));
    ASSERT_TRUE(store::subnet::save_store(subnets));
    auto n = quic::Endpoint::bind(announced(generate_keypair(), {"qel-core/net/0", "qel-core/pair/0"}));
    auto j = quic::Endpoint::bind(announced(generate_keypair(), {}));
    ASSERT_TRUE(n && j);
    node.emplace(*n);
    joiner.emplace(*j);
  }
  void TearDown() override {
    if (server) server->stop();
  }
  void start_server() {
    pairhost::MeetServerSettings s{{}, *node, [this] { return now.load(); }};
    s.bind.bind = [](quic::BindConfig c) { return quic::Endpoint::bind(std::move(c)); };
    auto started = pairhost::MeetServer::start(std::move(s));
    ASSERT_TRUE(started);
    server = std::move(*started);
  }

  test::TempDir dir{"qel-meet"};
  test::EnvGuard env;
  std::filesystem::path home;
  std::optional<quic::Endpoint> node, joiner;
  std::atomic<std::uint64_t> now{kStep * 30 + 12};
  std::unique_ptr<pairhost::MeetServer> server;
};

TEST_F(MeetTest, JoinerFindsTheMembersNodeAddress) {
  ::testing::internal::CaptureStderr();
  start_server();
  auto found = rendezvous_find_peer(*joiner, "lab", kStep);
  ASSERT_TRUE(found) << found.error().display();
  EXPECT_EQ(found->id, node->id());
  EXPECT_EQ(endpoint::ip_addrs(*found), endpoint::ip_addrs(endpoint::own_addr(*node)));
  // One connection at a time: once a second probe is answered, the first was logged.
  ASSERT_TRUE(raw_probe(*joiner, meet_id("lab", kStep), 1));
  server->stop();
  auto lines = ::testing::internal::GetCapturedStderr();
  auto up = "PAIR_MEET_UP:lab step=1000 id=" + endpoint::hex_lower(meet_id("lab", kStep)) + " addr=";
  EXPECT_NE(lines.find(up), std::string::npos) << lines;
  EXPECT_NE(lines.find("PAIR_MEET_UP:lab2 step=1000 "), std::string::npos);
  EXPECT_NE(lines.find("PAIR_MEET_ANSWERED:lab step=1000\n"), std::string::npos) << lines;
}

TEST_F(MeetTest, MemberWhoseClockIsAStepAheadIsFound) {
  now = (kStep + 1) * 30;
  start_server();
  auto found = rendezvous_find_peer(*joiner, "lab", kStep);
  ASSERT_TRUE(found) << found.error().display();
  EXPECT_EQ(found->id, node->id());
}

TEST_F(MeetTest, NobodyServingEndsWithTheProbeTimeout) {
  start_server();
  auto found = rendezvous_find_peer(*joiner, "no-such-subnet", kStep);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().display(), "rendezvous meet protocol error: meet probe timed out");
}

TEST_F(MeetTest, ProbesUpTo4096BytesAreAnswered) {
  start_server();
  for (std::size_t size : {0u, 1u, 4096u}) {
    auto reply = raw_probe(*joiner, meet_id("lab", kStep), size);
    ASSERT_TRUE(reply) << size;
    ASSERT_GE(reply->size(), 4u);
    std::size_t n = (std::size_t{(*reply)[0]} << 24) | (std::size_t{(*reply)[1]} << 16) | (std::size_t{(*reply)[2]} << 8) |
                    (*reply)[3];
    EXPECT_EQ(n, reply->size() - 4);
    auto v = proto::json::parse_value(std::string_view(reinterpret_cast<const char*>(reply->data() + 4), n));
    ASSERT_TRUE(v);
    auto addr = endpoint::peer_addr_from_json(*v);
    ASSERT_TRUE(addr);
    EXPECT_EQ(addr->id, node->id());
  }
  EXPECT_FALSE(raw_probe(*joiner, meet_id("lab", kStep), 4097));
  // The meet endpoint stays up after a failed connection.
  EXPECT_TRUE(raw_probe(*joiner, meet_id("lab", kStep), 1));
}

TEST_F(MeetTest, DetachedSubnetsGetNoNewMeetEndpoints) {
  start_server();
  ASSERT_TRUE(raw_probe(*joiner, meet_id("lab2", kStep), 1));
  ASSERT_TRUE(store::subnet_detachments::save(store::subnet_detachments::from_names({"lab2"})));
  now = (kStep + 1) * 30 + 1;
  server->next_cycle();
  // The next cycle is up once lab's endpoint for the new step answers.
  ASSERT_TRUE(rendezvous_find_peer(*joiner, "lab", kStep + 2)) << "no cycle for the next step";
  auto none = probe_member(*joiner, meet_id("lab2", kStep + 1), in(milliseconds(1500)));
  EXPECT_FALSE(none);
  // The endpoint of the step before runs to the end of its window.
  EXPECT_TRUE(raw_probe(*joiner, meet_id("lab2", kStep), 1));
}

// Left or revoked: the subnet's meeting points close without waiting for the window's
// end, whether a join asks first or the server notices on its own; the others stay.
TEST_F(MeetTest, ALeftOrRevokedSubnetIsMetHereNoMore) {
  const std::string own = endpoint::hex_lower(node->id());
  struct Case {
    const char* how;
    std::function<void()> drop;
    bool join_asks;
  };
  const std::vector<Case> cases{
      {"left, then a join", [] {
         auto s = store::subnet::load_store();
         ASSERT_TRUE(store::subnet::remove_record(s, "lab"));
         ASSERT_TRUE(store::subnet::save_store(s));
       }, true},
      {"revoked, noticed alone", [&] {
         auto r = store::roster::load();
         r.tombstones.push_back({own, "lab", "1"});
         ASSERT_TRUE(store::roster::save(r));
       }, false},
  };
  std::uint64_t step = kStep;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    // A step of its own per case: the ids of the case before are no one's now.
    step += 10;
    now = step * 30 + 12;
    store::SubnetStore subnets;
    ASSERT_TRUE(store::subnet::create(subnets, "lab", std::nullopt));
    ASSERT_TRUE(store::subnet::create(subnets, "lab2", std::nullopt));
    ASSERT_TRUE(store::subnet::save_store(subnets));
    ASSERT_TRUE(store::roster::save(store::RosterStore{}));
    start_server();
    ASSERT_TRUE(raw_probe(*joiner, meet_id("lab", step), 1));
    c.drop();
    if (c.join_asks) {
      pairhost::retire_unheld_meets();
      EXPECT_FALSE(probe_member(*joiner, meet_id("lab", step), in(milliseconds(1500))));
    } else {
      EXPECT_TRUE(test::wait_until(
          [&] { return !probe_member(*joiner, meet_id("lab", step), in(milliseconds(1500))); },
          milliseconds(20000)));
    }
    EXPECT_TRUE(raw_probe(*joiner, meet_id("lab2", step), 1));
    server->stop();
    server.reset();
  }
}

// The node's own meeting point answers its own probes with its own address: a join
// made from it takes that for nobody.
TEST_F(MeetTest, AJoinerNeverMeetsItself) {
  start_server();
  auto found = rendezvous_find_peer(*node, "lab", kStep);
  ASSERT_FALSE(found) << "met itself";
  EXPECT_EQ(found.error().display(), "rendezvous meet protocol error: " + std::string(kOwnMeet));
}

// A fixed port is the node endpoint's own: the meet endpoints bind in the ordinary mode
// beside it instead of colliding with it.
TEST_F(MeetTest, FixedPortModeBindsMeetEndpointsOrdinarily) {
  env.set("QEL_DISABLE_IPV6", "1");
  auto port = endpoint::local_port(*node);
  ASSERT_TRUE(port);
  pairhost::MeetBindOptions opts{endpoint::RelayChoice::Disabled, endpoint::BindMode::fixed_port(*port), false, {}};
  std::stop_source stop;
  ::testing::internal::CaptureStderr();
  std::thread task([&] { pairhost::serve_meet(opts, "lab", kStep, endpoint::own_addr(*node), stop.get_token()); });
  auto found = rendezvous_find_peer(*joiner, "lab", kStep);
  stop.request_stop();
  task.join();
  auto lines = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(found) << found.error().display() << "\n" << lines;
  EXPECT_EQ(found->id, node->id());
  EXPECT_EQ(lines.find("PAIR_MEET_BIND_FAIL"), std::string::npos) << lines;
}

// A fake meet endpoint for one id that answers every probe with `reply`.
class FakeMeet {
 public:
  FakeMeet(const quic::NodeId&, const proto::identity::KeyPair& key, Bytes reply) : reply_(std::move(reply)) {
    auto ep = quic::Endpoint::bind(announced(key, {"qel-core/pair-meet/0"}));
    EXPECT_TRUE(ep);
    ep_.emplace(*ep);
    thread_ = std::thread([this] {
      while (true) {
        auto c = ep_->accept(in(milliseconds(100)));
        if (!c) {
          if (c.error().kind == quic::Error::Kind::Closed) return;
          continue;
        }
        auto bi = c->accept_bi(soon());
        if (!bi) continue;
        (void)bi->recv.read_to_end(4096, soon());
        (void)bi->send.write_all(reply_, soon());
        (void)bi->send.finish();
        (void)c->closed(in(milliseconds(2000)));
      }
    });
  }
  ~FakeMeet() {
    ep_->close();
    thread_.join();
  }

 private:
  Bytes reply_;
  std::optional<quic::Endpoint> ep_;
  std::thread thread_;
};

Bytes framed(std::uint32_t len, std::string_view body) {
  // Sized once: g++ 12 misreads a growing insert after the prefix as out of bounds.
  Bytes b(4 + body.size());
  b[0] = static_cast<std::uint8_t>(len >> 24);
  b[1] = static_cast<std::uint8_t>(len >> 16);
  b[2] = static_cast<std::uint8_t>(len >> 8);
  b[3] = static_cast<std::uint8_t>(len);
  std::copy(body.begin(), body.end(), b.begin() + 4);
  return b;
}

TEST_F(MeetTest, BadRepliesAreProtocolErrors) {
  struct Case {
    std::string name;
    Bytes reply;
    std::string prefix;
  };
  std::vector<Case> cases = {
      {"too large", framed(4097, ""), "rendezvous meet protocol error: meet reply too large: 4097"},
      {"empty", framed(0, ""), "rendezvous meet protocol error: decode addr: "},
      {"not json", framed(4096, std::string(4096, 'x')), "rendezvous meet protocol error: decode addr: "},
      {"not an address", framed(2, "{}"), "rendezvous meet protocol error: decode addr: "},
      {"cut short", framed(10, "{}"), "rendezvous meet protocol error: read addr: "},
  };
  std::uint64_t step = 5000;
  for (auto& c : cases) {
    auto id = pairing::rendezvous_id("fake", step);
    FakeMeet fake(meet_id("fake", step), totp::rendezvous_keypair(id), c.reply);
    auto r = probe_member(*joiner, meet_id("fake", step), soon());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().display().rfind(c.prefix, 0), 0u) << c.name << ": " << r.error().display();
    ++step;
  }
}

TEST_F(MeetTest, AGarbledAnswerLosesToAValidOne) {
  start_server();
  auto id = pairing::rendezvous_id("lab", kStep - 1);
  FakeMeet garbage(meet_id("lab", kStep - 1), totp::rendezvous_keypair(id), framed(3, "???"));
  auto found = rendezvous_find_peer(*joiner, "lab", kStep);
  ASSERT_TRUE(found) << found.error().display();
  EXPECT_EQ(found->id, node->id());
}

}  // namespace
}  // namespace qel::net::meet
