// A host that is no member and holds a node's handshakes: for each of its seats it has a
// real client dial the node through it (a ClientHello of its own, fresh connection ids,
// the node's Retry answered), lets through nothing of the node's answer but the Retry,
// and once the node holds the handshake sends it an Initial PING of its own every period
// (a fresh packet number each, as a client's probes are), never the client's Handshake
// flight. A seat whose handshake the node let go (it answers no more) dials afresh, at
// most once every `renew`. Its sockets can live in network namespaces of their own, one
// address each.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/quic/quic.hpp"
#include "proto/identity.hpp"
#include "support/initial_ping.hpp"

namespace qel::test {

class Stranger {
 public:
  struct From {
    std::string netns;  // empty: this process's
    std::string ip;
  };
  struct Options {
    std::string target;  // "10.77.0.1:4433"
    std::vector<From> from;
    int seats = 96;
    std::chrono::milliseconds period{4000};
    // A seat dials afresh once its handshake is lost, but not sooner than this after its
    // last dial.
    std::chrono::milliseconds renew{8000};
  };

  explicit Stranger(Options o) : o_(std::move(o)) {
    net::quic::BindConfig cfg{proto::identity::generate_keypair(), {"qel-core/net/0"}, {"127.0.0.1:0"}};
    cfg.discovery = false;
    // Its own side gives a dial up soon: only its first flights are of use.
    cfg.handshake_timeout = std::chrono::milliseconds(2000);
    auto client = net::quic::Endpoint::bind(cfg);
    if (!client) return;
    client_.emplace(std::move(*client));
    for (int i = 0; i < o_.seats; ++i) {
      auto seat = std::make_unique<Seat>();
      const auto& from = o_.from[static_cast<std::size_t>(i) % o_.from.size()];
      seat->out = udp_in(from.netns, from.ip);
      seat->relay = udp_in("", "127.0.0.1");
      if (seat->out < 0 || seat->relay < 0) return;
      seats_.push_back(std::move(seat));
    }
    target_ = v4(o_.target);
    ok_ = true;
    loop_ = std::thread([this] { run(); });
  }
  ~Stranger() { stop(); }
  Stranger(const Stranger&) = delete;
  Stranger& operator=(const Stranger&) = delete;

  bool ok() const { return ok_; }
  void stop() {
    stop_ = true;
    if (loop_.joinable()) loop_.join();
    for (auto& s : seats_) {
      if (s->dial.joinable()) s->dial.join();
      ::close(s->out);
      ::close(s->relay);
    }
    seats_.clear();
  }
  // Seats whose node answered more than a Retry within the last two periods.
  std::size_t answered() const {
    std::size_t n = 0;
    const auto since = Clock::now() - 2 * o_.period;
    for (const auto& s : seats_)
      if (s->answered_at.load() > since.time_since_epoch().count()) ++n;
    return n;
  }
  // Initial PINGs sent so far.
  std::uint64_t pings() const { return pings_.load(); }
  // Dials made so far, the seats' first ones included.
  std::uint64_t dials() const { return dials_.load(); }

 private:
  using Clock = std::chrono::steady_clock;
  struct Seat {
    int out = -1;    // to the node
    int relay = -1;  // to the client
    std::thread dial;
    std::atomic<bool> dialling{false};
    std::optional<sockaddr_in> client;
    std::optional<InitialHeader> initial;  // what the client's latest Initial named
    bool held = false;                     // the node answered it with more than a Retry
    std::uint32_t pn = 1000;               // above any the client used
    Clock::time_point dialled{}, sent{}, heard{};
    std::atomic<Clock::rep> answered_at{0};
  };

  static sockaddr_in v4(const std::string& text) {
    sockaddr_in a{};
    const auto colon = text.rfind(':');
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(text.substr(colon == std::string::npos ? 0 : colon + 1))));
    ::inet_pton(AF_INET, text.substr(0, colon).c_str(), &a.sin_addr);
    return a;
  }

  // A UDP socket bound to `ip`, port 0, made in `netns` (it stays there).
  static int udp_in(const std::string& netns, const std::string& ip) {
    int fd = -1;
    std::thread t([&] {
      if (!netns.empty()) {
        const int ns = ::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
        const bool joined = ns >= 0 && ::setns(ns, CLONE_NEWNET) == 0;
        if (ns >= 0) ::close(ns);
        if (!joined) return;
      }
      fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      auto a = v4(ip + ":0");
      if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        fd = -1;
      }
    });
    t.join();
    return fd;
  }

  static std::string addr_of(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    char ip[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
  }

  // A client dials the node through the seat; what it sends is read by run().
  void dial(Seat& s) {
    if (s.dialling.exchange(true)) return;
    if (s.dial.joinable()) s.dial.join();
    s.dialled = Clock::now();
    s.initial.reset();
    s.held = false;
    s.client.reset();
    ++dials_;
    s.dial = std::thread([this, &s, to = addr_of(s.relay)] {
      net::quic::NodeId nobody{};
      nobody[0] = 1;
      (void)client_->connect(nobody, {to}, "qel-core/net/0", Clock::now() + std::chrono::milliseconds(1500));
      s.dialling = false;
    });
  }

  void run() {
    std::vector<std::uint8_t> buf(65536);
    while (!stop_) {
      const auto now = Clock::now();
      for (auto& sp : seats_) {
        auto& s = *sp;
        // Lost: the node answered nothing for two periods (nor its own probes).
        const bool lost = !s.held || now - s.heard >= 2 * o_.period;
        if (!s.dialling && (s.dialled == Clock::time_point{} || (lost && now - s.dialled >= o_.renew))) dial(s);
        if (s.held && now - s.sent >= o_.period) {
          const auto ping = initial_ping(*s.initial, s.pn++);
          (void)::sendto(s.out, ping.data(), ping.size(), 0, reinterpret_cast<const sockaddr*>(&target_),
                         sizeof target_);
          s.sent = now;
          ++pings_;
        }
      }
      std::vector<pollfd> fds;
      for (auto& s : seats_) {
        fds.push_back({s->relay, POLLIN, 0});
        fds.push_back({s->out, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
      for (std::size_t i = 0; i < seats_.size(); ++i) {
        auto& s = *seats_[i];
        // From the client: to the node until the node holds the handshake, then nothing.
        for (;;) {
          sockaddr_in from{};
          socklen_t len = sizeof from;
          auto n = ::recvfrom(s.relay, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
          if (n <= 0) break;
          if (s.held) continue;
          s.client = from;
          if (auto h = read_initial(buf.data(), static_cast<std::size_t>(n))) s.initial = std::move(*h);
          s.sent = Clock::now();
          (void)::sendto(s.out, buf.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<const sockaddr*>(&target_),
                         sizeof target_);
        }
        // From the node: only a Retry goes back to the client.
        for (;;) {
          auto n = ::recv(s.out, buf.data(), buf.size(), 0);
          if (n <= 0) break;
          const bool retry = (buf[0] & 0xf0) == 0xf0;
          if (retry && s.client && !s.held) {
            (void)::sendto(s.relay, buf.data(), static_cast<std::size_t>(n), 0,
                           reinterpret_cast<const sockaddr*>(&*s.client), sizeof *s.client);
          } else if (!retry && s.initial) {
            s.held = true;
            s.heard = Clock::now();
            s.answered_at = s.heard.time_since_epoch().count();
          }
        }
      }
    }
  }

  Options o_;
  std::optional<net::quic::Endpoint> client_;
  std::vector<std::unique_ptr<Seat>> seats_;
  sockaddr_in target_{};
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> pings_{0}, dials_{0};
  std::thread loop_;
};

}  // namespace qel::test
