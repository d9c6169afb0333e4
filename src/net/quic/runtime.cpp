// The QUIC layer's runtime, clock, socket addresses and small helpers.
#include <arpa/inet.h>
#include <gnutls/crypto.h>
#include <netinet/in.h>

#include <pthread.h>

#include <cstring>
#include <exception>
#include <thread>

#include "net/quic/core.hpp"

namespace qel::net::quic::detail {

namespace {

// The context's threads, stopped and joined as the statics go: after the end of a main
// that returns, whose own threads (which may still dial or drop a handle) are joined by
// then. The module has none of the executable's code, so these are its own.
struct IoThreads {
  asio::io_context* ctx = nullptr;
  std::thread threads[2];
  ~IoThreads() {
    if (ctx) ctx->stop();
    for (auto& t : threads)
      if (t.joinable()) t.join();
  }
};

}  // namespace

asio::io_context& io() {
  // Never destroyed: handles may still be dropped by static destructors. Its work guard
  // is held with it, so that the context runs on with nothing to do.
  struct Held {
    asio::io_context ctx{2};
    asio::executor_work_guard<asio::io_context::executor_type> work{ctx.get_executor()};
  };
  static Held* held = new Held;
  static asio::io_context* ctx = &held->ctx;
  static IoThreads served;
  static const bool serving = [] {
    served.ctx = ctx;
    std::exception_ptr failed;
    bool any = false;
    for (auto& th : served.threads) {
      try {
        th = std::thread([c = ctx] {
          pthread_setname_np(pthread_self(), "qel-broker-net");
          while (!c->stopped()) {
            try {
              c->run();
              return;
            } catch (...) {
              // A handler must not take the runtime down; keep serving.
            }
          }
        });
        any = true;
      } catch (...) {
        failed = std::current_exception();  // the other may still serve
      }
    }
    if (!any) std::rethrow_exception(failed);
    return true;
  }();
  (void)serving;
  return *ctx;
}

ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

Clock::time_point to_time_point(ngtcp2_tstamp ts) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ts)));
}

std::uint16_t SockAddr::port() const {
  if (v6()) return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
}

bool SockAddr::unspecified() const {
  if (v6()) return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr);
  return reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr.s_addr == htonl(INADDR_ANY);
}

bool SockAddr::loopback() const {
  if (v6()) return IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr);
  return (ntohl(reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr.s_addr) >> 24) == 127;
}

std::string SockAddr::text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (v6()) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr, buf, sizeof buf);
    return "[" + std::string(buf) + "]:" + std::to_string(port());
  }
  inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr, buf, sizeof buf);
  return std::string(buf) + ":" + std::to_string(port());
}

bool SockAddr::operator==(const SockAddr& o) const {
  if (ss.ss_family != o.ss.ss_family || port() != o.port()) return false;
  if (v6()) {
    return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr,
                       &reinterpret_cast<const sockaddr_in6*>(&o.ss)->sin6_addr, 16) == 0;
  }
  return reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr.s_addr ==
         reinterpret_cast<const sockaddr_in*>(&o.ss)->sin_addr.s_addr;
}

std::optional<SockAddr> parse_addr(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon + 1 >= text.size()) return std::nullopt;
  std::string_view host = text.substr(0, colon), port_text = text.substr(colon + 1);
  unsigned long port = 0;
  for (char ch : port_text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned long>(ch - '0');
    if (port > 65535) return std::nullopt;
  }
  SockAddr a;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    std::string h(host.substr(1, host.size() - 2));
    sockaddr_in6 s6{};
    s6.sin6_family = AF_INET6;
    s6.sin6_port = htons(static_cast<std::uint16_t>(port));
    if (inet_pton(AF_INET6, h.c_str(), &s6.sin6_addr) != 1) return std::nullopt;
    std::memcpy(&a.ss, &s6, sizeof s6);
    a.len = sizeof s6;
    return a;
  }
  std::string h(host);
  sockaddr_in s4{};
  s4.sin_family = AF_INET;
  s4.sin_port = htons(static_cast<std::uint16_t>(port));
  if (inet_pton(AF_INET, h.c_str(), &s4.sin_addr) != 1) return std::nullopt;
  std::memcpy(&a.ss, &s4, sizeof s4);
  a.len = sizeof s4;
  return a;
}

std::string hex(std::span<const std::uint8_t> b) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(b.size() * 2);
  for (auto v : b) {
    out.push_back(digits[v >> 4]);
    out.push_back(digits[v & 15]);
  }
  return out;
}

std::string id_mismatch_text(const NodeId& got, const NodeId& want) {
  return "peer presented endpoint " + hex(got) + ", expected " + hex(want);
}

void random_bytes(std::uint8_t* out, std::size_t n) {
  if (gnutls_rnd(GNUTLS_RND_RANDOM, out, n) != 0) {
    // GnuTLS's generator does not fail once initialised; keep the bytes defined anyway.
    std::memset(out, 0, n);
  }
}

}  // namespace qel::net::quic::detail
