// Pairing between real daemons on one machine: each runs `qel node run` on a state home
// of its own (relay disabled), all sharing one runtime directory so that a joiner finds
// a member through machine-local discovery. The member's subnets are written by hand
// and its codes computed here from their seeds; the joiner is driven through its
// broker's pairing requests. A fake NTP server on 127.0.0.1 skews one node's ceremony
// clock. Loopback only, every wait bounded.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <nlohmann/json.hpp>
#include <thread>

#include "client/brain_client.hpp"
#include "client/brain_requests.hpp"
#include "client/pipe_names.hpp"
#include "e2e/e2e_home.hpp"
#include "net/pairing/totp.hpp"
#include "net/quic/quic.hpp"
#include "platform/clock.hpp"
#include "platform/fd.hpp"
#include "store/home/peer_addrs.hpp"
#include "store/trust/roster.hpp"
#include "store/trust/subnet.hpp"
#include "wire/codec/codec_util.hpp"
#include "wire/local/msg_net.hpp"
#include "wire/local/msg_pair.hpp"
#include "wire/mesh/node_address.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace msg = qel::wire::msg;
namespace json = qel::proto::json;
using qel::daemon::Brain;
using qel::e2e::eventually;
using qel::e2e::slurp;
using qel::store::SubnetRecord;
using Clock = std::chrono::steady_clock;

// Starts up to three real daemons, each on its own home, and drives pairing between them through
// the joiner's broker. A test writes the member's subnets, calls start(), which waits for the
// network and fills in the node's id and address, and then sends requests with join() or ask().
// Results are checked in the reply, in the stores on disk and in the logs. Seeds are one repeated
// byte, so the test can compute a valid code for a subnet at any moment and recognise the seed
// when it turns up at the joiner.
qel::store::Seed seed_of(std::uint8_t fill) {
  qel::store::Seed s{};
  s.fill(fill);
  return s;
}

SubnetRecord subnet(std::string name, std::uint8_t seed) {
  SubnetRecord r;
  r.name = std::move(name);
  r.seed_hex = qel::store::subnet::seed_hex(seed_of(seed));
  r.epoch = 1;
  r.created = "1";
  return r;
}

// The member code of a seed `steps` steps from now (by this machine's clock).
std::string code_of(std::uint8_t seed, std::int64_t steps = 0) {
  // Signed arithmetic, so that steps may be negative: at second 1000 the step is 33, and with
  // steps = -5 it is 28.
  auto step = static_cast<std::int64_t>(qel::platform::clock::now_secs() / 30) + steps;
  return qel::net::totp::code_for_step(seed_of(seed), static_cast<std::uint64_t>(step));
}

// The address list is left empty, so the dialing node has to know or find out by itself where this
// id can be reached.
json::JsonValue pairing_by_key(const std::string& id) {
  return json::JsonValue(nlohmann::ordered_json{{"id", id}, {"addrs", nlohmann::ordered_json::array()}});
}

// Answers every NTP query with this machine's time moved by `skew` seconds.
class FakeNtp {
 public:
  // Binds to port 0, lets the kernel choose a free port and reads it back for addr(). The thread
  // starts last, when the socket and its timeout are in place.
  explicit FakeNtp(std::int64_t skew) : skew_(skew) {
    fd_ = qel::platform::Fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ok_ = fd_ && ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), len) == 0 &&
          ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len) == 0;
    port_ = ntohs(a.sin_port);
    // Wakes recvfrom every 100 ms. Without this limit serve() would not look at stop_ again until
    // a packet came, and the join in the destructor could wait forever.
    timeval tv{0, 100000};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread_ = std::thread([this] { serve(); });
  }
  // The flag is set before the join; the thread sees it within about one receive timeout, and the
  // socket is closed only after the thread has ended.
  ~FakeNtp() {
    stop_ = true;
    thread_.join();
  }
  bool ok() const { return ok_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  void serve() {
    while (!stop_) {
      std::uint8_t req[48];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      auto n = ::recvfrom(fd_.get(), req, sizeof req, 0, reinterpret_cast<sockaddr*>(&from), &len);
      // A timeout comes back as -1 and leads straight back to the test of stop_.
      if (n <= 0) continue;
      // 0x24 is binary 00 100 100: no leap warning, NTP version 4, mode 4 for a server. The 1 is
      // the stratum, and the remaining bytes are zero.
      std::uint8_t reply[48] = {0x24, 1};
      // NTP counts seconds from 1900 and Unix from 1970; 2208988800 is the distance between the
      // two.
      auto t = static_cast<std::uint32_t>(static_cast<std::int64_t>(qel::platform::clock::now_secs()) + skew_ +
                                          2208988800LL);
      // Writes the seconds of the transmit timestamp, bytes 40 to 43, highest byte first with
      // shifts of 24, 16, 8 and 0. The fraction in bytes 44 to 47 stays zero.
      for (int i = 0; i < 4; ++i) reply[40 + i] = static_cast<std::uint8_t>(t >> (24 - 8 * i));
      ::sendto(fd_.get(), reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
  std::int64_t skew_;
  qel::platform::Fd fd_;
  bool ok_ = false;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Answer {
  std::string kind;
  json::JsonValue payload;
};

// One daemon and what the tests know of it. SetUp sets home; id and addr are empty until start()
// has returned.
struct PairNode {
  std::string name;
  fs::path home;
  // Passed to the daemon as QEL_NTP_SERVER when it is spawned, so a change has to come before
  // start().
  std::string ntp = "off";
  std::optional<qel::platform::ChildProcess> proc;
  std::string id;
  json::JsonValue addr;

  fs::path identity() const { return home / "identity"; }
  // The name comes from a hash of the home, which keeps the brokers of the nodes apart in the
  // runtime directory they share.
  std::string broker_name() const { return "qel-daemon-broker-" + qel::daemon::socket_hash_of(home) + ".sock"; }
  std::string log() const { return slurp(home / "logs" / "daemon.stderr.log"); }
  // Read from disk on each call, so a polling check sees what the daemon has written since the
  // last one.
  qel::store::RosterStore roster() const { return qel::store::roster::read_at(identity() / "roster.json"); }
  qel::store::SubnetStore subnets() const {
    return qel::store::subnet::read_store_at(identity() / "subnet.json");
  }
  void set_subnets(std::vector<SubnetRecord> records) const {
    ASSERT_TRUE(qel::store::subnet::save_store_at(identity() / "subnet.json", {std::move(records)}));
  }
  bool has_member(const std::string& subnet, const std::string& key) const {
    return roster().find_member(subnet, key) != nullptr;
  }
};

class PairingTwoDaemons : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.made());
    run_ = dir_.path() / "run";
    fs::create_directories(run_);
    ::chmod(run_.c_str(), 0700);
    env_.set("XDG_RUNTIME_DIR", run_.string());
    // The test process gets a home of its own that belongs to none of the three nodes.
    env_.set("QEL_HOME", (dir_.path() / "self").string());
    for (auto* n : {&a_, &b_, &c_}) {
      n->home = dir_.path() / n->name;
      fs::create_directories(n->identity());
      std::ofstream(n->home / "daemon.json") << R"({"relay": "disabled"})";
    }
  }
  void TearDown() override {
    for (auto* n : {&a_, &b_, &c_}) {
      // This ends whatever process carries the node's home in its environment, which can include
      // ones the daemon started; the next call then reaps the direct child.
      qel::test::kill_processes_with_env("QEL_HOME=" + n->home.string());
      qel::e2e::kill_and_reap(n->proc);
    }
  }

  void start(PairNode& n) {
    std::map<std::string, std::string> env{
        {"QEL_HOME", n.home.string()}, {"XDG_RUNTIME_DIR", run_.string()}, {"QEL_NTP_SERVER", n.ntp}};
    auto o = qel::e2e::qel_options({"node", "run"}, env, qel::e2e::session_vars());
    o.null_stdio = true;
    o.new_process_group = true;
    auto child = qel::platform::spawn(o);
    ASSERT_TRUE(child) << child.error().text;
    n.proc.emplace(std::move(*child));
    std::optional<msg::NetStatusReply> status;
    ASSERT_TRUE(eventually([&] {
      auto b = Brain::connect(n.broker_name(), qel::platform::clock::now_ms());
      if (!b) return false;
      auto s = qel::daemon::net_status(*b);
      if (s && s->enabled) status = *s;
      return status.has_value();
    }, 30s)) << n.name << ": " << n.log();
    n.id = *status->node_id_hex;
    n.addr = status->addr;
  }

  Brain broker(const PairNode& n) {
    auto b = Brain::cold_start_pump(n.broker_name(), qel::platform::clock::now_ms(), std::chrono::seconds(10), true);
    EXPECT_TRUE(b) << n.name << ": " << b.error().text;
    return std::move(*b);
  }

  // One pairing request and its one answer, read with a bound of our own (a join may
  // take longer than a client's usual wait).
  Answer ask(const PairNode& n, std::string_view kind, nlohmann::ordered_json payload) {
    // Each request has its own connection, so a late frame for an earlier request cannot be taken
    // for this one's answer.
    auto b = broker(n);
    EXPECT_TRUE(b.send_request(kind, json::JsonValue(std::move(payload))));
    // A fixed point in time for the whole exchange: frames skipped in the loop do not extend it.
    auto deadline = Clock::now() + 120s;
    for (;;) {
      auto f = b.read_frame(qel::daemon::Instant(deadline));
      if (!f) return {"<none>", {}};
      // Frames of other kinds are passed over. An error ends the wait too, so the caller sees it
      // instead of running into the deadline.
      if (f->kind == "pair-joined" || f->kind == "met-member" || f->kind == "error") return {f->kind, f->payload};
    }
  }
  msg::PairJoinReply join(const PairNode& n, const std::string& subnet, const std::string& code,
                          std::optional<json::JsonValue> responder) {
    nlohmann::ordered_json p{{"subnet", subnet}, {"code", code}};
    // Without this field the joiner has to find a member from the subnet's name; with it, it is
    // told whom to contact.
    if (responder) p["responder_addr"] = responder->get();
    auto a = ask(n, "pair-join", p);
    EXPECT_EQ(a.kind, "pair-joined") << a.payload.get().dump();
    auto r = qel::wire::read_msg<msg::PairJoinReply>(a.payload);
    EXPECT_TRUE(r) << a.payload.get().dump() << (r ? "" : r.error().text());
    return r ? *r : msg::PairJoinReply{};
  }

  qel::test::TempDir dir_{"qel-pair2"};
  qel::test::EnvGuard env_;
  fs::path run_;
  PairNode a_{"a"}, b_{"b"}, c_{"c"};
  // Counts up so that each dial in a test carries a different operation number.
  std::uint64_t next_op_ = 1;
};

TEST_F(PairingTwoDaemons, AJoinThroughTheMembersAddressMakesBothMembers) {
  a_.set_subnets({subnet("lab", 0x11)});
  start(a_);
  start(b_);

  auto r = join(b_, "lab", code_of(0x11), a_.addr);
  ASSERT_TRUE(r.ok) << r.detail << "\n" << b_.log() << "\n" << a_.log();
  EXPECT_EQ(r.detail, "joined subnet 'lab'");
  EXPECT_FALSE(r.class_);

  // The joiner holds the subnet's seed and both nodes' rows; the member records the joiner.
  auto held = b_.subnets();
  ASSERT_EQ(held.subnets.size(), 1u);
  // The joiner started without any subnet, so this seed can only have reached it through the
  // pairing.
  EXPECT_EQ(held.subnets[0].seed(), seed_of(0x11));
  EXPECT_TRUE(b_.has_member("lab", a_.id));
  EXPECT_TRUE(b_.has_member("lab", b_.id));
  // The joiner's answer does not wait for the member's file, so the member's row is polled for.
  ASSERT_TRUE(eventually([&] { return a_.has_member("lab", b_.id); }, 20s)) << a_.log();
  EXPECT_NE(a_.log().find("PAIRED: joiner " + b_.id + " recorded in subnet 'lab'"), std::string::npos) << a_.log();
  auto book = qel::store::peer_addrs::load(b_.identity() / "peer-addrs.json");
  EXPECT_TRUE(qel::store::peer_addrs::find(book, a_.id));

  // Members now: each proves the subnet's seed to the other on connect.
  for (auto [from, to] : {std::pair{&b_, &a_}, std::pair{&a_, &b_}}) {
    // Dialed in both directions, by id alone, to show that either side can now reach and accept
    // the other.
    auto c = broker(*from);
    auto d = qel::daemon::net_dial(c, pairing_by_key(to->id), next_op_++, msg::Minter::Cli);
    ASSERT_TRUE(d) << from->name << " -> " << to->name << ": " << d.error().text << "\n" << from->log();
    EXPECT_EQ(d->remote_id_hex, to->id);
  }

  // Joining again with a fresh code keeps the record and succeeds, time after time.
  std::vector<double> ms;
  for (int i = 0; i < 10; ++i) {
    auto t0 = Clock::now();
    // The code is computed anew in each round, since ten joins may run past the end of a 30 second
    // step.
    auto again = join(b_, "lab", code_of(0x11), a_.addr);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    ASSERT_TRUE(again.ok) << i << ": " << again.detail;
  }
  std::sort(ms.begin(), ms.end());
  // With ten sorted values the median is the mean of the fifth and sixth, at indexes 4 and 5. The
  // figure is printed and not checked, so a slow machine does not fail the test.
  std::cout << "[ figure ] pair-join on loopback, median of 10: " << (ms[4] + ms[5]) / 2 << " ms\n";
  // held was read after the first join, so equality means that ten more joins neither changed the
  // record nor added a second one.
  EXPECT_EQ(b_.subnets(), held);
}

TEST_F(PairingTwoDaemons, EachFailureIsAnsweredWithItsClass) {
  a_.set_subnets({subnet("wrong", 0x21), subnet("expired", 0x22), subnet("busy", 0x23), subnet("skew", 0x24)});
  // 300 seconds are ten steps of 30. Only c_ is pointed at this server, and that has to happen
  // before it starts; a_ and b_ keep "off".
  FakeNtp ahead(300);
  ASSERT_TRUE(ahead.ok());
  c_.ntp = ahead.addr();
  start(a_);
  start(b_);
  start(c_);

  struct Case {
    const PairNode* joiner;
    std::string subnet, code, klass, detail;
    std::optional<std::uint64_t> retry;
  };
  // "000000" could by chance be the right code at this moment; then "000001" is used, which
  // differs from it.
  std::string wrong = code_of(0x21) == "000000" ? "000001" : "000000";
  // Five steps back is 150 seconds. The table expects such an old code to be answered exactly like
  // a wrong one.
  std::string expired = code_of(0x22, -5);
  const Case cases[] = {
      {&b_, "wrong", wrong, "wrong-code", "pairing confirmation failed (wrong code?)", std::nullopt},
      {&b_, "expired", expired, "wrong-code", "pairing confirmation failed (wrong code?)", std::nullopt},
      {&b_, "nosuch", "123456", "unknown-subnet", "responder holds no subnet 'nosuch'", std::nullopt},
      // The joiner's ceremony clock runs 300 seconds ahead of the member's.
      {&c_, "skew", code_of(0x24), "clock-skew", "TOTP step rejected — check this machine's clock", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = join(*c.joiner, c.subnet, c.code, a_.addr);
    EXPECT_FALSE(r.ok) << c.subnet;
    EXPECT_EQ(r.class_, c.klass) << c.subnet << ": " << r.detail;
    EXPECT_EQ(r.detail, c.detail) << c.subnet;
    // The expected wait is empty in all four cases, so a reply that names a time to wait fails
    // here.
    EXPECT_EQ(r.retry_after_secs, c.retry) << c.subnet;
  }
  // Two failed ceremonies back the subnet off: the right code right away is refused with the wait.
  auto backed = join(b_, "wrong", code_of(0x21), a_.addr);
  EXPECT_EQ(backed.class_, "rate-limited") << backed.detail;
  ASSERT_TRUE(backed.retry_after_secs);
  // The number of seconds depends on timing, so the expected text is built from the reply's own
  // value, after the check that there is one.
  EXPECT_EQ(backed.detail, "rate-limited — retry in " + std::to_string(*backed.retry_after_secs) + "s");
  // None of the refused joins may leave a subnet behind at the joiner.
  EXPECT_TRUE(b_.subnets().subnets.empty());

  // A member in another ceremony refuses the whole connection.
  auto key = qel::proto::identity::generate_keypair();
  auto ep = qel::net::quic::Endpoint::bind({.key = key, .alpns = {"qel-core/pair/0"}, .bind_addrs = {"127.0.0.1:0"},
                                            .discovery = true});
  ASSERT_TRUE(ep);
  auto a_addr = qel::wire::msg::read_node_address(a_.addr);
  ASSERT_TRUE(a_addr);
  std::vector<std::string> ips;
  for (auto& t : a_addr->addrs)
    if (auto* ip = std::get_if<msg::NodeAddress::Ip>(&t)) ips.push_back(ip->addr);
  auto holder = ep->connect(a_addr->id, ips, "qel-core/pair/0", Clock::now() + 10s);
  ASSERT_TRUE(holder) << holder.error().text << " " << a_.addr.get().dump();
  auto bi = holder->open_bi(Clock::now() + 5s);
  ASSERT_TRUE(bi);
  // One zero byte, with its length given because a string_view made from "\0" alone would be
  // empty. It starts a frame and leaves it unfinished, so the member stays in this ceremony until
  // the holder closes.
  ASSERT_TRUE(bi->send.write_all(std::string_view("\0", 1), Clock::now() + 5s));
  auto busy = join(b_, "busy", code_of(0x23), a_.addr);
  EXPECT_EQ(busy.class_, "rate-limited") << busy.detail;
  EXPECT_EQ(busy.detail, "responder busy with another ceremony");
  // Unlike the back-off above, being busy comes without a time to wait.
  EXPECT_FALSE(busy.retry_after_secs);
  // Frees the member's ceremony slot. It may notice with a delay, which is why the next join is
  // retried.
  holder->close(0, "");

  // Once the holder has gone, the member pairs again.
  ASSERT_TRUE(eventually([&] { return join(b_, "busy", code_of(0x23), a_.addr).ok; }, 30s, 500ms)) << a_.log();

  // A member nobody can reach.
  auto nobody = qel::proto::identity::to_hex(qel::proto::identity::generate_keypair().public_key());
  // A newly made key that no daemon uses, at a loopback port where no node of this test listens.
  // The connection fails before the code matters, so any six digits do.
  auto gone = join(b_, "busy", "123456",
                   json::JsonValue(nlohmann::ordered_json{
                       {"id", nobody}, {"addrs", nlohmann::ordered_json::array({{{"Ip", "127.0.0.1:9"}}})}}));
  EXPECT_EQ(gone.class_, "no-seed-holder");
  // rfind with position 0 tests for a prefix; the rest is the connection's own error text and is
  // left open.
  EXPECT_EQ(gone.detail.rfind("no seed-holder found: connect failed: ", 0), 0u) << gone.detail;
}

TEST_F(PairingTwoDaemons, AJoinerFindsTheMemberByTheMeet) {
  // Two subnets, so that the join in two steps starts with one the joiner does not hold yet.
  a_.set_subnets({subnet("lab", 0x11), subnet("ops", 0x12)});
  start(a_);
  start(b_);

  // In one step, the member found by the subnet's name alone.
  auto r = join(b_, "lab", code_of(0x11), std::nullopt);
  ASSERT_TRUE(r.ok) << r.detail << "\n" << b_.log();

  // In two: meet first, the code afterwards; the meeting is used up by the join.
  auto met = ask(b_, "pair-meet", {{"subnet", "ops"}, {"verbose", false}});
  ASSERT_EQ(met.kind, "met-member") << met.payload.get().dump();
  auto m = qel::wire::read_msg<msg::MetMember>(met.payload);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->member_hex, a_.id);
  // The session id is what ties the code to the meeting; the subnet is not named again. ask()
  // opens a new connection each time, so the session has to outlive the one that created it.
  auto sub = ask(b_, "pair-code-submit", {{"session_id", m->session_id}, {"code", code_of(0x12)}});
  // A payload without "ok", such as that of an error frame, counts as false.
  ASSERT_TRUE(sub.payload.get().value("ok", false)) << sub.payload.get().dump();
  EXPECT_TRUE(b_.has_member("ops", a_.id));
  // The same session once more, with a code computed for the current step, so that the refusal
  // comes from the used session and not from an old code.
  auto used = ask(b_, "pair-code-submit", {{"session_id", m->session_id}, {"code", code_of(0x12)}});
  EXPECT_EQ(used.payload.get().value("detail", ""), msg::meet_expired_detail);
}

}  // namespace
