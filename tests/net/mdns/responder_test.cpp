// The responder reading forged announcements as packets from many senders, in a
// process of its own whose network namespace has nothing but a loopback: the packets
// reach its socket from loopback addresses with the on-link hop limit, and its queries
// go nowhere (a loopback has no multicast). And the responder answering crafted
// queries, and reading responses from ports other than 5353, on a loopback of its own
// marked as a multicast link.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "net/mdns/forged_cases.hpp"
#include "net/mdns/lan.hpp"
#include "platform/proc/process.hpp"
#include "support/own_loopback.hpp"
#include "support/wait.hpp"
#include "wire/mdns/dns_message.hpp"

namespace qel::net::mdns {
namespace {

using forged::Case;
namespace wm = wire::mdns;

constexpr const char* kCaseVar = "QEL_TEST_MDNS_CASE";
// The child's exit when no network namespace can be made here.
constexpr int kNoNamespace = 77;
// Packets sent before the responder is made to catch up: well within its socket's buffer.
constexpr int kUnreadMax = 32;

using qel::test::enter_own_loopback;

// This thread on the processor it runs on now: the packets it sends arrive in order.
bool pinned_to_one_processor() {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(static_cast<unsigned>(::sched_getcpu()), &one);
  return ::sched_setaffinity(0, sizeof one, &one) == 0;
}

class OnTheLink final : public forged::Drive {
 public:
  OnTheLink() {
    // Made here, in this namespace, by its first lookup.
    (void)lookup(forged::node_id(0xee, 0xffffff));
  }
  void say(const std::string& source, const wm::Message& m) override { say_from(source, kPort, false, m); }
  // From UDP port `port` of `source` (0: one the system picks), to the responder's
  // address or, when `multicast`, to the group on the loopback.
  void say_from(const std::string& source, std::uint16_t port, bool multicast, const wm::Message& m) {
    send_from(source, port, multicast, m);
    if (++unread_ >= kUnreadMax) catch_up();
  }
  void prove(const NodeId& id, const std::string& addr) override { note_proven(id, addr); }
  void members(const std::vector<NodeId>& ids) override {
    set_members([set = std::set<NodeId>(ids.begin(), ids.end())](const NodeId& id) { return set.contains(id); });
  }
  std::vector<std::string> held(const NodeId& id) override {
    catch_up();
    return lookup(id);
  }
  void later(std::chrono::seconds) override { ADD_FAILURE() << "the responder's clock is the real one"; }

 private:
  // Responses go out from port 5353 as mDNS has them (RFC 6762 section 6), beside the
  // responder's own socket on the same port.
  static void send_from(const std::string& source, std::uint16_t port, bool multicast, const wm::Message& m) {
    auto bytes = wm::encode(m);
    ASSERT_TRUE(bytes) << bytes.error();
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    int hops = 255, one = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_TTL, &hops, sizeof hops);
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &hops, sizeof hops);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_port = htons(port);
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kPort);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (multicast) {
      ip_mreqn via{};
      via.imr_ifindex = static_cast<int>(::if_nametoindex("lo"));
      ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &via, sizeof via);
      ::inet_pton(AF_INET, "224.0.0.251", &to.sin_addr);
    }
    bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0;
    auto sent = ::sendto(fd, bytes->data(), bytes->size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ::close(fd);
    ASSERT_TRUE(bound) << source;
    ASSERT_EQ(sent, static_cast<ssize_t>(bytes->size())) << source;
  }

  // Everything sent so far has been read once a marker sent after it is found: the
  // packets of this one thread, pinned to one processor, arrive in their order.
  void catch_up() {
    auto id = forged::node_id(0xee, markers_);
    auto from = "127.0." + std::to_string(200 + markers_ / 250) + "." + std::to_string(1 + markers_ % 250);
    ++markers_;
    bool seen = test::wait_until(
        [&] {
          send_from(from, kPort, false, wm::advert(id, {from + ":9"}, kMaxTtl));
          return !lookup(id).empty();
        },
        std::chrono::seconds(30), std::chrono::milliseconds(1));
    ASSERT_TRUE(seen) << "the responder did not read a marker sent from " << from;
    unread_ = 0;
  }

  int unread_ = 0;
  std::uint32_t markers_ = 0;
};

// Responses sent from `source`, port by port, multicast or not; held: the cache takes
// the address, else the response is ignored (RFC 6762 section 6: a response whose
// source port is not 5353 is ignored without a word).
struct SourcePortCase {
  const char* name;
  std::uint16_t port;  // 0: one the system picks
  bool multicast;
  bool held;
};
const SourcePortCase kSourcePortCases[] = {
    {"unicast from 5353", kPort, false, true},
    {"multicast from 5353", kPort, true, true},
    {"unicast from an ephemeral port", 0, false, false},
    {"multicast from an ephemeral port", 0, true, false},
    {"unicast from 60848", 60848, false, false},
    {"multicast from 60848", 60848, true, false},
    {"unicast from 5352", 5352, false, false},
    {"multicast from 5354", 5354, true, false},
};

constexpr const char* kSourcePortVar = "QEL_TEST_MDNS_SOURCE_PORT";

// Run only as the child of the tests below, in a process of its own.
TEST(MdnsOnTheLinkChild, DISABLED_OneCase) {
  const char* name = std::getenv(kCaseVar);
  if (!name) GTEST_SKIP() << "runs as a child process only";
  if (!enter_own_loopback()) std::_Exit(kNoNamespace);
  ASSERT_TRUE(pinned_to_one_processor());
  for (const auto& c : forged::cases()) {
    if (std::string(c.name) != name) continue;
    OnTheLink d;
    c.steps(d);
    EXPECT_EQ(d.held(c.node), c.held);
    return;
  }
  FAIL() << "no case " << name;
}

std::vector<Case> link_cases() {
  std::vector<Case> out;
  for (auto& c : forged::cases())
    if (!c.moves_clock) out.push_back(std::move(c));
  return out;
}

class MdnsOnTheLink : public ::testing::TestWithParam<Case> {};

// Runs the disabled test `name` of this binary in a child process with `var` set, and
// passes when it does; skips where it could make no network namespace.
void run_child_test(const std::string& name, const char* var, const std::string& value) {
  auto exe = platform::current_exe();
  ASSERT_TRUE(exe) << exe.error().text;
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  platform::SpawnOptions o;
  o.program = exe->string();
  o.args = {"--gtest_filter=" + name, "--gtest_also_run_disabled_tests"};
  o.env = {{var, value}};
  o.die_with_parent = true;
  o.stdout_fd = out[1];
  o.stderr_fd = out[1];
  auto child = platform::spawn(o);
  ::close(out[1]);
  if (!child) ::close(out[0]);
  ASSERT_TRUE(child) << child.error().text;
  std::string said;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    said.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  auto status = child->wait();
  ASSERT_TRUE(status) << status.error().text;
  if (status->code == kNoNamespace) GTEST_SKIP() << "no network namespace could be made here";
  EXPECT_TRUE(status->success()) << said;
}

TEST_P(MdnsOnTheLink, TheResponderHoldsWhatTheCaseSays) {
  run_child_test("MdnsOnTheLinkChild.DISABLED_OneCase", kCaseVar, GetParam().name);
}

INSTANTIATE_TEST_SUITE_P(Forged, MdnsOnTheLink, ::testing::ValuesIn(link_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

constexpr const char* kAnswersVar = "QEL_TEST_MDNS_ANSWERS";

// The loopback marked as a multicast link, so that the responder joins the group on it
// and sends its answers there, where `Listener` hears them.
bool multicast_on_loopback() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
  bool on = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 &&
            (ifr.ifr_flags |= IFF_MULTICAST, ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0);
  ::close(fd);
  return on;
}

// What the responder multicasts, as a member of the group on the loopback bound to
// the group's address alone (the queries sent to 127.0.0.1 reach the responder only).
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kPort);
    ::inet_pton(AF_INET, "224.0.0.251", &a.sin_addr);
    ip_mreqn m{};
    ::inet_pton(AF_INET, "224.0.0.251", &m.imr_multiaddr);
    m.imr_ifindex = static_cast<int>(::if_nametoindex("lo"));
    timeval tv{1, 0};
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
          ::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0 &&
          ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
  }
  ~Listener() { ::close(fd_); }
  bool ok() const { return ok_; }

  // The nodes the next response names; empty when none came within a second.
  std::vector<NodeId> next() {
    std::vector<std::uint8_t> buf(wm::kMaxMessage);
    for (;;) {
      const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n < 0) return {};
      auto m = wm::decode(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
      if (!m || !m->is_response()) continue;
      std::vector<NodeId> ids;
      for (const auto& s : wm::sightings(*m)) ids.push_back(s.id);
      if (!ids.empty()) return ids;
    }
  }

  // Reads until a response names `id` (bounded); every node named before it, or none
  // when it never came.
  std::optional<std::vector<NodeId>> until(const NodeId& id) {
    std::vector<NodeId> before;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < give_up) {
      for (const auto& got : next()) {
        if (got == id) return before;
        before.push_back(got);
      }
    }
    return std::nullopt;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// A query sent to the responder from the link (hop limit 255).
void ask(const wm::Message& m) {
  auto bytes = wm::encode(m);
  ASSERT_TRUE(bytes) << bytes.error();
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  int hops = 255;
  ::setsockopt(fd, IPPROTO_IP, IP_TTL, &hops, sizeof hops);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kPort);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto sent = ::sendto(fd, bytes->data(), bytes->size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  ::close(fd);
  ASSERT_EQ(sent, static_cast<ssize_t>(bytes->size()));
}

// Run only as the child of the test below, in a process of its own: crafted queries
// against the responder, each one it must ignore followed by a plain query for a
// marker node, whose answer shows the ignored one was read and left unanswered.
TEST(MdnsAnswersChild, DISABLED_Queries) {
  if (!std::getenv(kAnswersVar)) GTEST_SKIP() << "runs as a child process only";
  if (!enter_own_loopback() || !multicast_on_loopback()) std::_Exit(kNoNamespace);
  ASSERT_TRUE(pinned_to_one_processor());
  Listener heard;
  ASSERT_TRUE(heard.ok()) << std::strerror(errno);

  auto node = [](std::uint32_t n) { return forged::node_id(0xa0, n); };
  auto addr_of = [](std::uint32_t n) { return "10.0." + std::to_string(n) + ".1:4433"; };
  constexpr std::uint32_t kNodes = 12;
  std::vector<std::unique_ptr<Advert>> held;
  for (std::uint32_t n = 0; n < kNodes; ++n) {
    held.push_back(advertise(node(n), {addr_of(n)}));
    ASSERT_TRUE(held.back()) << "the responder did not start";
  }
  // Each is announced twice on its own; a query for node 0 then shows both are by.
  std::map<NodeId, int> announced;
  auto all_twice = [&] {
    for (std::uint32_t n = 0; n < kNodes; ++n)
      if (announced[node(n)] < 2) return false;
    return true;
  };
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!all_twice()) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the nodes were not announced twice";
    for (const auto& id : heard.next()) ++announced[id];
  }
  ask(wm::query_for(node(0)));
  ASSERT_TRUE(heard.until(node(0)));

  auto flagged = [](wm::Message m, std::uint16_t flags) {
    m.flags = flags;
    return m;
  };
  auto holding = [](wm::Message m, std::vector<wm::Record> known) {
    m.answers = std::move(known);
    return m;
  };
  auto txt_of = [&](std::uint32_t n, std::uint32_t ttl) {
    return wm::advert(node(n), {addr_of(n)}, ttl).answers[1];
  };
  wm::Message browse;
  browse.questions.push_back(
      wm::Question{wm::service_name(), static_cast<std::uint16_t>(wm::RrType::Ptr), wm::kClassIn, false});
  std::vector<wm::Record> every_ptr;
  for (std::uint32_t n = 0; n < kNodes; ++n)
    every_ptr.push_back(wm::advert(node(n), {addr_of(n)}, wm::kRecordTtl).answers[0]);

  struct Case {
    const char* name;
    wm::Message query;
    std::vector<NodeId> asked;  // the nodes the query names
    std::optional<NodeId> marker;  // none: answered
  };
  // Each case has nodes of its own: what one answers leaves the next free to answer.
  const std::vector<Case> cases = {
      {"OPCODE 2", flagged(wm::query_for(node(2)), 2 << 11), {node(2)}, node(3)},
      {"RCODE 2", flagged(wm::query_for(node(4)), 2), {node(4)}, node(5)},
      {"a question holding the node's TXT at full TTL", holding(wm::query_for(node(6)), {txt_of(6, wm::kRecordTtl)}),
       {node(6)}, node(7)},
      {"a question holding the node's TXT under half its TTL",
       holding(wm::query_for(node(8)), {txt_of(8, wm::kRecordTtl / 2 - 1)}), {node(8)}, std::nullopt},
      {"a plain question", wm::query_for(node(9)), {node(9)}, std::nullopt},
      // A browse asks for every node; its marker is the last, after those it would answer.
      {"a browse holding every node's PTR at full TTL", holding(browse, every_ptr), {}, node(kNodes - 1)},
  };
  std::set<NodeId> spoke = {node(0)};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ask(c.query);
    if (!c.marker) {
      EXPECT_TRUE(heard.until(c.asked.front())) << "not answered";
      spoke.insert(c.asked.front());
      continue;
    }
    ask(wm::query_for(*c.marker));
    auto before = heard.until(*c.marker);
    ASSERT_TRUE(before) << "the marker was not answered";
    spoke.insert(*c.marker);
    std::vector<NodeId> silent = c.asked;
    if (silent.empty())
      for (std::uint32_t n = 0; n < kNodes; ++n)
        if (!spoke.contains(node(n))) silent.push_back(node(n));
    for (const auto& id : *before)
      EXPECT_EQ(std::find(silent.begin(), silent.end(), id), silent.end()) << "an answer it had to withhold";
  }
}

// The responder, on a loopback of its own that carries multicast, ignores a query
// whose OPCODE or RCODE is not zero and one that already holds its answer.
TEST(MdnsAnswers, TheResponderAnswersOnlyWhatItMust) {
  run_child_test("MdnsAnswersChild.DISABLED_Queries", kAnswersVar, "1");
}

// Run only as the child of the test below, in a process of its own whose loopback
// carries multicast: each case's response comes from an address of its own, and what
// the responder holds is asked once everything sent has been read.
TEST(MdnsSourcePortChild, DISABLED_Responses) {
  if (!std::getenv(kSourcePortVar)) GTEST_SKIP() << "runs as a child process only";
  if (!enter_own_loopback() || !multicast_on_loopback()) std::_Exit(kNoNamespace);
  ASSERT_TRUE(pinned_to_one_processor());
  OnTheLink d;
  const auto source = [](std::uint32_t n) { return "127.0.1." + std::to_string(n); };
  std::uint32_t n = 0;
  for (const auto& c : kSourcePortCases) {
    ++n;
    d.say_from(source(n), c.port, c.multicast, wm::advert(forged::node_id(0xc0, n), {source(n) + ":4433"}, kMaxTtl));
  }
  n = 0;
  for (const auto& c : kSourcePortCases) {
    SCOPED_TRACE(c.name);
    ++n;
    const std::vector<std::string> held = c.held ? std::vector<std::string>{source(n) + ":4433"} : std::vector<std::string>{};
    EXPECT_EQ(d.held(forged::node_id(0xc0, n)), held);
  }
}

// The responder caches what responses from UDP port 5353 say, multicast or unicast, and
// nothing of a response from any other port.
TEST(MdnsSourcePort, OnlyResponsesFromPort5353AreCached) {
  run_child_test("MdnsSourcePortChild.DISABLED_Responses", kSourcePortVar, "1");
}

}  // namespace
}  // namespace qel::net::mdns
