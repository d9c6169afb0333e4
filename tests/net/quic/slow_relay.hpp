// A UDP relay on loopback for the QUIC tests: a link whose round trips are long.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/quic/quic_test_util.hpp"

namespace qel::net::quic::testing {

// A UDP relay on loopback that holds each datagram for `delay` before passing it on, to
// `target` or back to whoever else sent to it: a link whose round trips are long however
// little it carries.
class SlowRelay {
 public:
  SlowRelay(const std::string& target, std::chrono::milliseconds delay) : delay_(delay) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in here{};
    here.sin_family = AF_INET;
    here.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof here;
    timeval tick{0, 50'000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&here), len) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&here), &len) != 0)
      return;
    port_ = ntohs(here.sin_port);
    const auto colon = target.rfind(':');
    target_.sin_family = AF_INET;
    target_.sin_port = htons(static_cast<std::uint16_t>(std::stoi(target.substr(colon + 1))));
    ::inet_pton(AF_INET, target.substr(0, colon).c_str(), &target_.sin_addr);
    reader_ = std::thread([this] { read(); });
    sender_ = std::thread([this] { send(); });
  }
  ~SlowRelay() {
    {
      std::lock_guard g(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (reader_.joinable()) reader_.join();
    if (sender_.joinable()) sender_.join();
    ::close(fd_);
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // From now on the client's datagrams larger than `bytes` are dropped (0: none), as a
  // queue another sender keeps full drops a full-size packet while a small one fits.
  void drop_from_client_above(std::size_t bytes) {
    std::lock_guard g(mu_);
    drop_above_ = bytes;
  }
  // From now on only one in `n` of the server's datagrams passes (0: all): a path that
  // loses most of one way's packets but still carries some.
  void pass_from_server_one_in(unsigned n) {
    std::lock_guard g(mu_);
    pass_one_in_ = n;
    from_server_ = 0;
  }

 private:
  struct Held {
    std::chrono::steady_clock::time_point due;
    std::string bytes;
    sockaddr_in to;
  };
  static bool same(const sockaddr_in& x, const sockaddr_in& y) {
    return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
  }
  void read() {
    std::vector<char> buf(65536);
    for (;;) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      auto n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      std::lock_guard g(mu_);
      if (stop_) return;
      if (n <= 0) continue;
      if (!same(from, target_)) client_ = from;
      if (!same(from, target_) && drop_above_ && static_cast<std::size_t>(n) > drop_above_) continue;
      if (same(from, target_) && pass_one_in_ && ++from_server_ % pass_one_in_ != 0) continue;
      held_.push_back({std::chrono::steady_clock::now() + delay_, std::string(buf.data(), static_cast<std::size_t>(n)),
                       same(from, target_) ? client_ : target_});
      cv_.notify_all();
    }
  }
  void send() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return stop_ || !held_.empty(); });
      if (stop_) return;
      if (cv_.wait_until(lk, held_.front().due, [&] { return stop_; })) return;
      auto h = std::move(held_.front());
      held_.pop_front();
      ::sendto(fd_, h.bytes.data(), h.bytes.size(), 0, reinterpret_cast<sockaddr*>(&h.to), sizeof h.to);
    }
  }
  std::chrono::milliseconds delay_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  sockaddr_in target_{}, client_{};
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Held> held_;
  bool stop_ = false;
  std::size_t drop_above_ = 0;
  unsigned pass_one_in_ = 0, from_server_ = 0;
  std::thread reader_, sender_;
};

// A client and a server on loopback whose connection goes through a SlowRelay: each
// end's connection, once `ok()`.
struct RelayedPair {
  std::optional<Result<Endpoint>> server, client;
  std::unique_ptr<SlowRelay> relay;
  std::optional<Result<Connection>> accepted, conn;
  bool ok() const { return accepted && *accepted && conn && *conn; }
};
inline std::unique_ptr<RelayedPair> relayed_pair(std::chrono::milliseconds delay) {
  auto p = std::make_unique<RelayedPair>();
  p->server.emplace(Endpoint::bind(loopback_config(proto::identity::generate_keypair())));
  p->client.emplace(Endpoint::bind(loopback_config(proto::identity::generate_keypair())));
  if (!*p->server || !*p->client) return p;
  auto& server = **p->server;
  p->relay = std::make_unique<SlowRelay>(server.local_addrs()[0], delay);
  std::thread acceptor([&] { p->accepted = server.accept(in(std::chrono::seconds(30))); });
  p->conn = (*p->client)->connect(server.id(), {p->relay->addr()}, "qel-core/net/0", in(std::chrono::seconds(30)));
  acceptor.join();
  return p;
}

}  // namespace qel::net::quic::testing
