// A node that goes away without a word and comes back at the same address under its
// key: what its peers still hold of its last run is reset at the first packet, rather
// than left open until the idle timeout; and a PING tells a peer that answers from one
// that went quiet.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "net/quic/quic.hpp"
#include "net/quic/quic_test_util.hpp"

namespace qel::net::quic {
namespace {

using namespace testing;
using proto::identity::generate_keypair;

sockaddr_in loopback_port(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

std::uint16_t port_of(const std::string& text) {
  return static_cast<std::uint16_t>(std::stoi(text.substr(text.rfind(':') + 1)));
}

// One address on loopback that stands for whichever endpoint it points at: datagrams
// from the dialler go there and the answers come back. Cut, it drops everything, so a
// peer that closes behind it says nothing (as a killed process would).
class Relay {
 public:
  Relay() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    auto a = loopback_port(0);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~Relay() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  void point_at(const std::string& endpoint_addr) {
    std::lock_guard g(mu_);
    server_ = port_of(endpoint_addr);
  }
  void cut(bool on) { cut_ = on; }

 private:
  void loop() {
    std::uint8_t buf[65536];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      auto n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0 || cut_) continue;
      std::lock_guard g(mu_);
      sockaddr_in to{};
      if (ntohs(from.sin_port) == server_) {
        if (client_ == 0) continue;
        to = loopback_port(client_);
      } else {
        client_ = ntohs(from.sin_port);
        to = loopback_port(server_);
      }
      (void)::sendto(fd_, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::mutex mu_;
  std::uint16_t server_ = 0, client_ = 0;
  std::atomic<bool> cut_{false}, stop_{false};
  std::thread thread_;
};

TEST(Restart, ANodeBackAtItsAddressResetsWhatPeersHeldOfItsLastRun) {
  auto key = generate_keypair();
  auto a = Endpoint::bind(loopback_config(generate_keypair()));
  auto first = Endpoint::bind(loopback_config(key));
  ASSERT_TRUE(a && first);
  Relay relay;
  relay.point_at(first->local_addrs()[0]);
  std::optional<Result<Connection>> accepted;
  std::thread acceptor([&] { accepted = first->accept(soon()); });
  auto held = a->connect(key.public_key().bytes(), {relay.addr()}, "qel-core/net/0", soon());
  acceptor.join();
  ASSERT_TRUE(held) << held.error().text;
  ASSERT_TRUE(*accepted);

  // The first run ends unheard; the next one answers at the same address.
  relay.cut(true);
  first->close();
  auto again = Endpoint::bind(loopback_config(key));
  ASSERT_TRUE(again);
  relay.point_at(again->local_addrs()[0]);
  relay.cut(false);

  // Anything A sends on what it held reaches the new run, which knows nothing of it.
  auto bi = held->open_bi(soon());
  ASSERT_TRUE(bi) << bi.error().text;
  (void)bi->send.write_all(std::string(200, 'x'), soon());
  // Well inside the idle timeout, which would end it otherwise.
  static_assert(kIdleTimeout >= std::chrono::seconds(60));
  auto info = held->closed(in(std::chrono::seconds(20)));
  ASSERT_TRUE(info.has_value()) << "the old connection stayed open";

  // A fresh dial to the same address reaches the new run.
  std::optional<Result<Connection>> fresh_in;
  std::thread fresh_acceptor([&] { fresh_in = again->accept(soon()); });
  auto fresh = a->connect(key.public_key().bytes(), {relay.addr()}, "qel-core/net/0", soon());
  fresh_acceptor.join();
  ASSERT_TRUE(fresh) << fresh.error().text;
  EXPECT_TRUE(*fresh_in);
}

// A PING is answered while the peer is there and goes unanswered once it is cut off,
// without ending the connection; when the path comes back so do the answers.
TEST(Restart, APingIsAnsweredOnlyWhileThePeerIsHeard) {
  auto key = generate_keypair();
  auto a = Endpoint::bind(loopback_config(generate_keypair()));
  auto b = Endpoint::bind(loopback_config(key));
  ASSERT_TRUE(a && b);
  Relay relay;
  relay.point_at(b->local_addrs()[0]);
  std::optional<Result<Connection>> accepted;
  std::thread acceptor([&] { accepted = b->accept(soon()); });
  const auto dialled = std::chrono::steady_clock::now();
  auto held = a->connect(key.public_key().bytes(), {relay.addr()}, "qel-core/net/0", soon());
  acceptor.join();
  ASSERT_TRUE(held) << held.error().text;
  ASSERT_TRUE(*accepted);
  // Heard since `from`: the peer's last word came after it.
  auto heard_since = [&](std::chrono::steady_clock::time_point from) {
    return held->quiet_for() <= std::chrono::steady_clock::now() - from;
  };
  EXPECT_TRUE(heard_since(dialled)) << "the handshake was heard";
  EXPECT_TRUE(held->ping(soon()));

  relay.cut(true);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(held->ping(in(std::chrono::milliseconds(500))));
  EXPECT_FALSE(held->close_info()) << "unanswered is not ended";
  EXPECT_GE(held->quiet_for(), std::chrono::milliseconds(500));

  relay.cut(false);
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_TRUE(held->ping(soon()));
  EXPECT_TRUE(heard_since(asked)) << "the answer was heard";
}

}  // namespace
}  // namespace qel::net::quic
