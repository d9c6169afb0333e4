// A flood of fresh Initials from a thousand source ports, at about 11,000 a second, on
// the loopback of a network namespace of the test's own: the endpoint answers with
// Retry past its threshold, and a member who answers the Retry connects and sends
// throughout. Admission engaging and ending are one line each. QEL_FLOOD_SECS sets the
// flood's length (2.5 s by default, 10 s for the full run).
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
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>

#include "net/quic/quic.hpp"
#include "net/quic/quic_test_util.hpp"
#include "support/own_loopback.hpp"
#include "support/stderr_log.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

namespace qel::net::quic {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using proto::identity::generate_keypair;

sockaddr_in parse_v4(const std::string& text) {
  sockaddr_in a{};
  auto colon = text.rfind(':');
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(text.substr(colon + 1))));
  ::inet_pton(AF_INET, text.substr(0, colon).c_str(), &a.sin_addr);
  return a;
}

int udp_on_loopback(int rcvbuf = 0) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

std::string addr_of(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

// Fresh first flights: each dial of a real client makes a new Initial (its own
// connection ids, its own ClientHello), caught here before anyone answers it.
std::vector<Bytes> capture_initials(std::size_t want) {
  int sink = udp_on_loopback(8 << 20);
  auto client = Endpoint::bind(loopback_config(generate_keypair()));
  EXPECT_TRUE(client);
  std::vector<Bytes> out;
  std::set<Bytes> dcids;
  std::uint8_t buf[65536];
  for (std::size_t tries = 0; out.size() < want && tries < want * 3; ++tries) {
    NodeId nobody{};
    nobody[0] = static_cast<std::uint8_t>(tries);
    (void)client->connect(nobody, {addr_of(sink)}, "qel-core/net/0", in(1ms));
    for (;;) {
      auto n = ::recv(sink, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) break;
      // A long-header Initial of a full first flight; its destination id follows the
      // version and the id's length.
      if (n < 1200 || (buf[0] & 0xf0) != 0xc0) continue;
      Bytes dcid(buf + 6, buf + 6 + buf[5]);
      if (dcids.insert(dcid).second) out.emplace_back(buf, buf + n);
    }
  }
  ::close(sink);
  return out;
}

std::chrono::milliseconds flood_length() {
  const char* s = std::getenv("QEL_FLOOD_SECS");
  double secs = s ? std::atof(s) : 2.5;
  return std::chrono::milliseconds(static_cast<long>(std::clamp(secs, 0.5, 60.0) * 1000));
}

struct Sends {
  int ok = 0, failed = 0;
  std::vector<double> ms;  // each successful send, dial to echo
  std::string first_error;
};

// The member: a new connection for each send, as a node dialling a peer, one after the
// other until told to stop.
Sends member_sends(Endpoint& member, const Endpoint& server, const std::atomic<bool>& stop) {
  Sends s;
  while (!stop) {
    auto t0 = Clock::now();
    auto done = [&]() -> Result<void> {
      QEL_TRY(conn, member.connect(server.id(), server.local_addrs(), "qel-core/net/0", in(10s)));
      QEL_TRY(bi, conn.open_bi(in(10s)));
      QEL_TRY_VOID(bi.send.write_all(std::string_view("ping"), in(10s)));
      QEL_TRY_VOID(bi.send.finish());
      QEL_TRY(back, bi.recv.read_to_end(64, in(10s)));
      if (text(back) != "ping") return std::unexpected(Error{Error::Kind::Invalid, "echo: " + text(back)});
      return {};
    }();
    if (done) {
      ++s.ok;
      s.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    } else {
      if (!s.failed++) s.first_error = done.error().text;
    }
    std::this_thread::sleep_for(50ms);
  }
  return s;
}

// Answers each connection's one stream with what it read.
void echo_until(Endpoint& server, const std::atomic<bool>& stop) {
  while (!stop) {
    auto c = server.accept(in(200ms));
    if (!c) continue;
    auto bi = c->accept_bi(in(5s));
    if (!bi) continue;
    auto got = bi->recv.read_to_end(64, in(5s));
    if (!got) continue;
    (void)bi->send.write_all(std::span<const std::uint8_t>(*got), in(5s));
    (void)bi->send.finish();
    (void)c->closed(in(2s));
  }
}

// From a thousand ports, the captured Initials over and over at about `rate` a second.
std::uint64_t flood(const std::vector<Bytes>& initials, const std::string& to, std::chrono::milliseconds length,
                    int rate) {
  std::vector<int> ports;
  for (int i = 0; i < 1000; ++i) ports.push_back(udp_on_loopback(4096));
  auto dest = parse_v4(to);
  std::uint64_t sent = 0;
  const auto start = Clock::now();
  for (auto now = start; now - start < length; now = Clock::now()) {
    auto due = static_cast<std::uint64_t>(std::chrono::duration<double>(now - start).count() * rate);
    for (; sent < due; ++sent) {
      const auto& d = initials[sent % initials.size()];
      (void)::sendto(ports[sent % ports.size()], d.data(), d.size(), MSG_DONTWAIT,
                     reinterpret_cast<const sockaddr*>(&dest), sizeof dest);
    }
    std::this_thread::sleep_for(1ms);
  }
  for (int fd : ports) ::close(fd);
  return sent;
}

std::string figures(const Sends& s) {
  auto ms = s.ms;
  std::sort(ms.begin(), ms.end());
  char b[160];
  std::snprintf(b, sizeof b, "%d of %d sends succeeded; dial to echo median %.1f ms, max %.1f ms", s.ok,
                s.ok + s.failed, ms.empty() ? 0.0 : ms[ms.size() / 2], ms.empty() ? 0.0 : ms.back());
  return b;
}

using StderrCapture = qel::test::StderrLog;
using qel::test::count_of;

struct FloodRun {
  Sends member;
  std::uint64_t flooded = 0;
  std::string log;
};

FloodRun under_flood(bool admission, const std::vector<Bytes>& initials, std::chrono::milliseconds length) {
  auto cfg = loopback_config(generate_keypair());
  if (!admission) cfg.retry_above = cfg.max_pending_handshakes;  // the endpoint as it was: refusals only
  cfg.admission_quiet = 3s;  // the flood's end is told within the run
  auto server = Endpoint::bind(cfg);
  auto member = Endpoint::bind(loopback_config(generate_keypair()));
  EXPECT_TRUE(server && member);
  FloodRun run;
  if (!server || !member) return run;
  std::atomic<bool> stop_member{false}, stop_server{false};
  StderrCapture log;
  std::thread echo([&] { echo_until(*server, stop_server); });
  std::thread flooder([&] {
    run.flooded = flood(initials, server->local_addrs()[0], length, 11'000);
    stop_member = true;
  });
  // The member starts once the flood has filled what it can.
  std::this_thread::sleep_for(300ms);
  run.member = member_sends(*member, *server, stop_member);
  flooder.join();
  // Quiet again: admission ends, and says so once.
  if (admission) (void)qel::test::wait_until([&] { return log.text().find("QUIC_ADMISSION_OFF:") != std::string::npos; }, 10s);
  stop_server = true;
  echo.join();
  log.restore();
  run.log = log.text();
  server->close();
  return run;
}

TEST(Admission, MembersKeepConnectingThroughAFloodOfInitials) {
  std::optional<FloodRun> run, before;
  std::vector<Bytes> initials;
  bool isolated = false;
  const bool compare = std::getenv("QEL_FLOOD_COMPARE") != nullptr;
  // Everything is made on this thread, inside the namespace; the endpoints' workers
  // only use the sockets.
  std::thread inside([&] {
    if (!(isolated = qel::test::enter_own_loopback())) return;
    initials = capture_initials(600);
    if (initials.size() < 100) return;
    run = under_flood(true, initials, flood_length());
    if (compare) before = under_flood(false, initials, flood_length());
  });
  inside.join();
  if (!isolated) GTEST_SKIP() << "no network namespace could be made here";
  ASSERT_GE(initials.size(), 100u) << "too few fresh Initials were caught";
  ASSERT_TRUE(run);
  std::printf("flood: %llu Initials from 1000 ports, %zu distinct\nwith admission: %s\n",
              static_cast<unsigned long long>(run->flooded), initials.size(), figures(run->member).c_str());
  if (before) std::printf("refusals only: %s (%s)\n", figures(before->member).c_str(), before->member.first_error.c_str());

  EXPECT_GT(run->member.ok, 0);
  EXPECT_EQ(run->member.failed, 0) << run->member.first_error;
  // One line when it engages and one when it ends, not one per datagram.
  EXPECT_EQ(count_of(run->log, "QUIC_ADMISSION_ON:"), 1u) << run->log;
  EXPECT_EQ(count_of(run->log, "QUIC_ADMISSION_OFF:"), 1u) << run->log;
  EXPECT_LT(count_of(run->log, "\n"), 10u) << run->log;
}

}  // namespace
}  // namespace qel::net::quic
