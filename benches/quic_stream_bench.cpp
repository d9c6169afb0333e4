// One QUIC stream between two endpoints on loopback, beside a plain TCP loopback
// socket doing the same: the round trip of a 1 KiB line (echoed back by the other
// side) and the bulk throughput of one stream. After the run it prints both ratios
// (QUIC against TCP). Run by hand:
//   build/quic_stream_bench
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "net/quic/quic.hpp"
#include "proto/identity.hpp"

namespace {

using namespace qel::net::quic;
using qel::proto::identity::generate_keypair;

constexpr std::size_t kLine = 1024;
constexpr std::size_t kBulkChunk = 256 * 1024;

Deadline far() { return Clock::now() + std::chrono::seconds(60); }

// Per-iteration seconds of each benchmark, for the ratios at the end.
double g_quic_rtt = 0, g_tcp_rtt = 0, g_quic_bps = 0, g_tcp_bps = 0;

struct QuicPair {
  Endpoint server, client;
  Connection dialled, accepted;
  BiStream mine, theirs;
};

std::optional<QuicPair> quic_pair() {
  auto cfg = [](auto key) {
    BindConfig c{key, {"qel-core/net/0"}, {"127.0.0.1:0"}};
    c.discovery = false;
    return c;
  };
  auto server = Endpoint::bind(cfg(generate_keypair()));
  auto client = Endpoint::bind(cfg(generate_keypair()));
  if (!server || !client) return std::nullopt;
  std::optional<Result<Connection>> accepted;
  std::thread acceptor([&] { accepted = server->accept(far()); });
  auto conn = client->connect(server->id(), server->local_addrs(), "qel-core/net/0", far());
  acceptor.join();
  if (!conn || !*accepted) return std::nullopt;
  auto mine = conn->open_bi(far());
  if (!mine || !mine->send.write_all("h", far())) return std::nullopt;
  auto theirs = (*accepted)->accept_bi(far());
  if (!theirs) return std::nullopt;
  std::uint8_t h;
  if (!theirs->recv.read_exact({&h, 1}, far())) return std::nullopt;
  return QuicPair{*server, *client, *conn, **accepted, *mine, *theirs};
}

struct TcpPair {
  int a = -1, b = -1;
  ~TcpPair() {
    if (a >= 0) ::close(a);
    if (b >= 0) ::close(b);
  }
};

bool tcp_pair(TcpPair& p) {
  int l = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(l, 1) != 0) return false;
  socklen_t len = sizeof addr;
  ::getsockname(l, reinterpret_cast<sockaddr*>(&addr), &len);
  p.a = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(p.a, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
  p.b = ::accept(l, nullptr, nullptr);
  ::close(l);
  int one = 1;
  ::setsockopt(p.a, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(p.b, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return p.b >= 0;
}

bool tcp_write(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    auto w = ::write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool tcp_read(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    auto r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

std::vector<std::uint8_t> line() {
  std::vector<std::uint8_t> l(kLine, 'a');
  l.back() = '\n';
  return l;
}

void BM_QuicRoundTrip(benchmark::State& state) {
  auto p = quic_pair();
  if (!p) return state.SkipWithError("no QUIC pair");
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    std::vector<std::uint8_t> buf(kLine);
    while (!stop && p->theirs.recv.read_exact(buf, far()) && p->theirs.send.write_all(buf, far())) {
    }
  });
  auto l = line();
  std::vector<std::uint8_t> back(kLine);
  auto t0 = Clock::now();
  for (auto _ : state) {
    if (!p->mine.send.write_all(l, far()) || !p->mine.recv.read_exact(back, far())) {
      state.SkipWithError("stream failed");
      break;
    }
  }
  g_quic_rtt = std::chrono::duration<double>(Clock::now() - t0).count() / static_cast<double>(state.iterations());
  stop = true;
  p->dialled.close(0, "done");
  echo.join();
}
BENCHMARK(BM_QuicRoundTrip)->UseRealTime();

void BM_TcpRoundTrip(benchmark::State& state) {
  TcpPair p;
  if (!tcp_pair(p)) return state.SkipWithError("no TCP pair");
  std::thread echo([&] {
    std::vector<std::uint8_t> buf(kLine);
    while (tcp_read(p.b, buf.data(), buf.size()) && tcp_write(p.b, buf.data(), buf.size())) {
    }
  });
  auto l = line();
  std::vector<std::uint8_t> back(kLine);
  auto t0 = Clock::now();
  for (auto _ : state) {
    if (!tcp_write(p.a, l.data(), l.size()) || !tcp_read(p.a, back.data(), back.size())) {
      state.SkipWithError("socket failed");
      break;
    }
  }
  g_tcp_rtt = std::chrono::duration<double>(Clock::now() - t0).count() / static_cast<double>(state.iterations());
  ::shutdown(p.a, SHUT_RDWR);
  echo.join();
}
BENCHMARK(BM_TcpRoundTrip)->UseRealTime();

void BM_QuicBulk(benchmark::State& state) {
  auto p = quic_pair();
  if (!p) return state.SkipWithError("no QUIC pair");
  std::atomic<std::uint64_t> received{0};
  std::thread sink([&] {
    for (;;) {
      auto c = p->theirs.recv.read_chunk(1 << 20, far());
      if (!c || !c->has_value()) return;
      received += (*c)->size();
    }
  });
  std::vector<std::uint8_t> chunk(kBulkChunk, 7);
  std::uint64_t sent = 0;
  auto t0 = Clock::now();
  for (auto _ : state) {
    if (!p->mine.send.write_all(chunk, far())) {
      state.SkipWithError("stream failed");
      break;
    }
    sent += chunk.size();
  }
  (void)p->mine.send.finish();
  sink.join();
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  g_quic_bps = static_cast<double>(received.load()) / secs;
  state.SetBytesProcessed(static_cast<std::int64_t>(sent));
}
BENCHMARK(BM_QuicBulk)->UseRealTime()->MinTime(2.0);

void BM_TcpBulk(benchmark::State& state) {
  TcpPair p;
  if (!tcp_pair(p)) return state.SkipWithError("no TCP pair");
  std::atomic<std::uint64_t> received{0};
  std::thread sink([&] {
    std::vector<std::uint8_t> buf(1 << 20);
    for (;;) {
      auto r = ::read(p.b, buf.data(), buf.size());
      if (r <= 0) return;
      received += static_cast<std::uint64_t>(r);
    }
  });
  std::vector<std::uint8_t> chunk(kBulkChunk, 7);
  std::uint64_t sent = 0;
  auto t0 = Clock::now();
  for (auto _ : state) {
    if (!tcp_write(p.a, chunk.data(), chunk.size())) {
      state.SkipWithError("socket failed");
      break;
    }
    sent += chunk.size();
  }
  ::shutdown(p.a, SHUT_WR);
  sink.join();
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  g_tcp_bps = static_cast<double>(received.load()) / secs;
  state.SetBytesProcessed(static_cast<std::int64_t>(sent));
}
BENCHMARK(BM_TcpBulk)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_tcp_rtt > 0 && g_quic_rtt > 0) {
    std::printf("round trip of a 1 KiB line: QUIC %.1f us, TCP %.1f us, QUIC/TCP %.2fx\n", g_quic_rtt * 1e6,
                g_tcp_rtt * 1e6, g_quic_rtt / g_tcp_rtt);
  }
  if (g_tcp_bps > 0 && g_quic_bps > 0) {
    std::printf("bulk throughput of one stream: QUIC %.0f MiB/s, TCP %.0f MiB/s, QUIC/TCP %.2f\n",
                g_quic_bps / (1 << 20), g_tcp_bps / (1 << 20), g_quic_bps / g_tcp_bps);
  }
  std::fflush(stdout);
  std::_Exit(0);
}
