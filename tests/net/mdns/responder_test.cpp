// The responder reading forged announcements as packets from many senders, in a
// process of its own whose network namespace has nothing but a loopback: the packets
// reach its socket from loopback addresses with the on-link hop limit, and its queries
// go nowhere (a loopback has no multicast).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <set>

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

class OnTheLink final : public forged::Drive {
 public:
  OnTheLink() {
    // Made here, in this namespace, by its first lookup.
    (void)lookup(forged::node_id(0xee, 0xffffff));
  }
  void say(const std::string& source, const wm::Message& m) override {
    send_from(source, m);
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
  static void send_from(const std::string& source, const wm::Message& m) {
    auto bytes = wm::encode(m);
    ASSERT_TRUE(bytes) << bytes.error();
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    int hops = 255;
    ::setsockopt(fd, IPPROTO_IP, IP_TTL, &hops, sizeof hops);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kPort);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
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
          send_from(from, wm::advert(id, {from + ":9"}, kMaxTtl));
          return !lookup(id).empty();
        },
        std::chrono::seconds(30), std::chrono::milliseconds(1));
    ASSERT_TRUE(seen) << "the responder did not read a marker sent from " << from;
    unread_ = 0;
  }

  int unread_ = 0;
  std::uint32_t markers_ = 0;
};

// Run only as the child of the tests below, in a process of its own.
TEST(MdnsOnTheLinkChild, DISABLED_OneCase) {
  const char* name = std::getenv(kCaseVar);
  if (!name) GTEST_SKIP() << "runs as a child process only";
  if (!enter_own_loopback()) std::_Exit(kNoNamespace);
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(static_cast<unsigned>(::sched_getcpu()), &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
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

TEST_P(MdnsOnTheLink, TheResponderHoldsWhatTheCaseSays) {
  auto exe = platform::current_exe();
  ASSERT_TRUE(exe) << exe.error().text;
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  platform::SpawnOptions o;
  o.program = exe->string();
  o.args = {"--gtest_filter=MdnsOnTheLinkChild.DISABLED_OneCase", "--gtest_also_run_disabled_tests"};
  o.env = {{kCaseVar, GetParam().name}};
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

INSTANTIATE_TEST_SUITE_P(Forged, MdnsOnTheLink, ::testing::ValuesIn(link_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qel::net::mdns
