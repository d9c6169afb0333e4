// One mesh stream between two real daemons on this machine (two state homes, relay
// disabled, one runtime directory so that they find each other by key), driven through
// their broker pipes as the command line and the brain drive them:
// - round trip: a 1 KiB NDJSON line sent on A's stream, read on B through its
//   subscription, sent back on the same stream and read on A;
// - bulk: one stream carrying a run of 64 KiB writes from A, read on B until the last
//   byte has arrived.
// Beside each, a plain TCP loopback socket does the same in the same run (an echo
// thread for the round trip, a counting reader for the bulk), and the same broker road
// over an in-memory stream pair on one daemon (no QUIC), which tells the costs apart.
// Prints qel's figure, TCP's and the ratio. Run by hand:
//   build/mesh_bench [round trips] [bulk MiB]
// With QEL_BENCH_QEL=<path to another qel> (an older one with its libqel_*.so beside
// it) the daemons are that build, to compare two builds in the same minutes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/brain_client.hpp"
#include "client/brain_requests.hpp"
#include "client/pipe_names.hpp"
#include "e2e/e2e_home.hpp"
#include "platform/clock.hpp"
#include "store/trust/subnet.hpp"
#include "wire/codec/codec_util.hpp"
#include "wire/local/msg_net.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace msg = qel::wire::msg;
namespace json = qel::proto::json;
using qel::client::BrokerClient;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "mesh_bench: %s\n", what.c_str());
  std::exit(1);
}

struct Node {
  fs::path home;
  std::optional<qel::platform::ChildProcess> proc;
  std::string id;
  std::string broker_name() const { return "qel-daemon-broker-" + qel::client::socket_hash_of(home) + ".sock"; }
};

BrokerClient connect(const Node& n) {
  auto b = BrokerClient::cold_start_pump(n.broker_name(), qel::platform::clock::now_ms(), std::chrono::seconds(10), true);
  if (!b) die("connect: " + b.error().text);
  return std::move(*b);
}

// Data of one stream as it arrives on a subscribed connection.
struct StreamReader {
  BrokerClient b;
  std::uint64_t stream;
  // Reads data events until `n` more bytes have come; false past the deadline.
  // The brain's own reader: sequence checks, base64 and all.
  bool take(std::size_t n, std::string* into, Clock::time_point deadline) {
    std::size_t got = 0;
    while (got < n) {
      auto f = b.await_reply(deadline);
      if (!f) return false;
      auto* d = std::get_if<qel::client::InboundStreamData>(&*f);
      if (!d || d->event.stream_id != stream) continue;
      got += d->data.size();
      if (into) *into += d->data;
    }
    return true;
  }
};

void send_on(BrokerClient& b, std::uint64_t stream, std::string_view data) {
  auto r = qel::client::net_stream_send(b, stream, data, 0, std::nullopt, false);
  if (!r) die("send: " + r.error().text);
}

class Mesh {
 public:
  Mesh() {
    if (!dir_.made()) die("no temporary directory");
    run_ = dir_.path() / "run";
    fs::create_directories(run_);
    ::chmod(run_.c_str(), 0700);
    env_.set("XDG_RUNTIME_DIR", run_.string());
    qel::store::SubnetRecord ops;
    ops.name = "ops";
    qel::store::Seed seed{};
    seed.fill(0x5e);
    ops.seed_hex = qel::store::subnet::seed_hex(seed);
    ops.epoch = 1;
    ops.created = "1";
    for (auto* n : {&a, &b}) {
      n->home = dir_.path() / (n == &a ? "a" : "b");
      fs::create_directories(n->home / "identity");
      std::ofstream(n->home / "daemon.json") << R"({"relay": "disabled"})";
      if (!qel::store::subnet::save_store_at(n->home / "identity" / "subnet.json", {{ops}})) die("subnet store");
      start(*n);
    }
  }
  ~Mesh() {
    for (auto* n : {&a, &b}) {
      qel::test::kill_processes_with_env("QEL_HOME=" + n->home.string());
      qel::e2e::kill_and_reap(n->proc);
    }
  }

  Node a, b;

 private:
  void start(Node& n) {
    auto o = qel::e2e::qel_options({"node", "run"},
                                   {{"QEL_HOME", n.home.string()}, {"XDG_RUNTIME_DIR", run_.string()},
                                    {"QEL_NTP_SERVER", "off"}},
                                   qel::e2e::session_vars());
    if (const char* other = std::getenv("QEL_BENCH_QEL"); other && *other) o.program = other;
    o.null_stdio = true;
    o.new_process_group = true;
    auto child = qel::platform::spawn(o);
    if (!child) die("spawn: " + child.error().text);
    n.proc.emplace(std::move(*child));
    bool up = qel::e2e::eventually([&] {
      auto c = BrokerClient::connect(n.broker_name(), qel::platform::clock::now_ms());
      if (!c) return false;
      auto s = qel::client::net_status(*c);
      if (!s || !s->enabled || !s->node_id_hex) return false;
      n.id = *s->node_id_hex;
      return true;
    }, 30s);
    if (!up) die("daemon did not come up on " + n.home.string());
  }

  qel::test::TempDir dir_{"qel-meshb"};
  qel::test::EnvGuard env_;
  fs::path run_;
};

// The two ends of one mesh stream: A's sending connection and subscription, B's.
struct MeshStream {
  BrokerClient a_ctl, b_ctl;
  std::unique_ptr<StreamReader> a_in, b_in;
  std::uint64_t a_id = 0, b_id = 0;

  // Over the mesh from A to B, or (`loopback`) over an in-memory pair on A alone: the
  // same broker road without QUIC, which tells the two costs apart.
  MeshStream(Mesh& m, bool loopback) : a_ctl(connect(m.a)), b_ctl(connect(loopback ? m.a : m.b)) {
    const Node& far = loopback ? m.a : m.b;
    std::uint64_t conn = 0;
    if (loopback) {
      auto d = qel::client::net_dial_loopback(a_ctl);
      if (!d) die("loopback dial: " + d.error().text);
      conn = d->conn_id;
    } else {
      auto addr = json::JsonValue(nlohmann::ordered_json{{"id", m.b.id}, {"addrs", nlohmann::ordered_json::array()}});
      auto d = qel::client::net_dial(a_ctl, addr, 1, msg::Minter::Cli);
      if (!d) die("dial: " + d.error().text);
      conn = d->conn_id;
    }
    auto s = qel::client::net_stream_open(a_ctl, conn, loopback ? 3 : 2, msg::Minter::Cli,
                                          msg::StreamLifetime::Durable);
    if (!s) die("open: " + s.error().text);
    a_id = s->stream_id;
    send_on(a_ctl, a_id, "{\"kind\":\"bench\"}\n");
    bool held = qel::e2e::eventually([&] {
      auto l = qel::client::net_streams(b_ctl);
      if (!l) return false;
      for (auto& st : l->streams)
        if (loopback ? st.conn_id == conn && st.stream_id != a_id
                     : st.remote_id_hex == m.a.id && !st.initiated_locally)
          b_id = st.stream_id;
      return b_id != 0;
    }, 20s);
    if (!held) die("the far end never held the stream");
    a_in = subscribe(m.a, a_id);
    b_in = subscribe(far, b_id);
    if (!b_in->take(16, nullptr, Clock::now() + 10s)) die("the opener never arrived");
  }

  static std::unique_ptr<StreamReader> subscribe(const Node& n, std::uint64_t stream) {
    auto r = std::make_unique<StreamReader>(StreamReader{connect(n), stream});
    if (auto s = qel::client::net_stream_subscribe(r->b, stream, 0); !s) die("subscribe: " + s.error().text);
    return r;
  }
};

// ---- TCP beside it ----

struct TcpPair {
  int client = -1, server = -1;
  TcpPair() {
    int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 1) != 0 ||
        ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      die("tcp listen");
    client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("tcp connect");
    server = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(l);
    int one = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~TcpPair() {
    ::close(client);
    ::close(server);
  }
};

bool write_all(int fd, const char* p, std::size_t n) {
  while (n) {
    auto w = ::write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Reads up to and including the next line feed; false at the end.
bool read_line(int fd, std::string& buf, std::string& line) {
  for (;;) {
    auto nl = buf.find('\n');
    if (nl != std::string::npos) {
      line = buf.substr(0, nl + 1);
      buf.erase(0, nl + 1);
      return true;
    }
    char tmp[65536];
    auto r = ::read(fd, tmp, sizeof tmp);
    if (r <= 0) return false;
    buf.append(tmp, static_cast<std::size_t>(r));
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::string ndjson_line(std::size_t size) {
  std::string head = "{\"kind\":\"echo\",\"pad\":\"";
  std::string tail = "\"}\n";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

// Microseconds of each round trip after ten to warm up: A sends, B reads and sends
// the same bytes back, A reads them.
std::vector<double> round_trips(MeshStream& ms, const std::string& line, int trips) {
  std::vector<double> us;
  for (int i = 0; i < trips + 10; ++i) {
    auto t0 = Clock::now();
    send_on(ms.a_ctl, ms.a_id, line);
    std::string got;
    if (!ms.b_in->take(line.size(), &got, Clock::now() + 10s)) die("round trip: the far end read nothing");
    send_on(ms.b_ctl, ms.b_id, got);
    if (!ms.a_in->take(line.size(), nullptr, Clock::now() + 10s)) die("round trip: nothing came back");
    if (i >= 10) us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  return us;
}

// MiB/s of `mib` MiB written in `chunk`s on A's end until the last byte reached the far end.
double bulk_mibs(MeshStream& ms, const std::string& chunk, std::size_t mib) {
  const std::size_t total = mib * 1024 * 1024;
  std::thread reader([&] {
    if (!ms.b_in->take(total, nullptr, Clock::now() + 300s)) die("bulk: the far end stopped reading");
  });
  auto t0 = Clock::now();
  for (std::size_t sent = 0; sent < total; sent += chunk.size()) send_on(ms.a_ctl, ms.a_id, chunk);
  reader.join();
  return static_cast<double>(mib) / std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int trips = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  const std::size_t bulk_mib = argc > 2 ? static_cast<std::size_t>(std::max(1, std::atoi(argv[2]))) : 64;
  const std::string line = ndjson_line(1024);
  constexpr std::size_t kChunk = 64 * 1024;
  const std::string chunk(kChunk, 'y');
  const std::size_t bulk = bulk_mib * 1024 * 1024;

  Mesh mesh;
  MeshStream ms(mesh, false);
  const double q = median(round_trips(ms, line, trips));
  const double qel_mibs = bulk_mibs(ms, chunk, bulk_mib);
  MeshStream lo(mesh, true);
  const double lq = median(round_trips(lo, line, trips));
  const double lo_mibs = bulk_mibs(lo, chunk, bulk_mib);

  // Round trip over TCP: an echo thread on the other end of a loopback connection.
  std::vector<double> tcp_rt;
  {
    TcpPair tcp;
    std::thread echo([&] {
      std::string buf, l;
      while (read_line(tcp.server, buf, l))
        if (!write_all(tcp.server, l.data(), l.size())) return;
    });
    std::string buf, l;
    for (int i = 0; i < trips + 10; ++i) {
      auto t0 = Clock::now();
      if (!write_all(tcp.client, line.data(), line.size()) || !read_line(tcp.client, buf, l)) die("tcp round trip");
      if (i >= 10) tcp_rt.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    ::shutdown(tcp.client, SHUT_WR);
    echo.join();
  }

  // Bulk over TCP: the same writes, a reader counting them.
  double tcp_mibs = 0;
  {
    TcpPair tcp;
    auto t0 = Clock::now();
    std::thread reader([&] {
      std::size_t got = 0;
      char buf[65536];
      while (got < bulk) {
        auto r = ::read(tcp.server, buf, sizeof buf);
        if (r <= 0) die("tcp bulk read");
        got += static_cast<std::size_t>(r);
      }
    });
    for (std::size_t sent = 0; sent < bulk; sent += kChunk)
      if (!write_all(tcp.client, chunk.data(), chunk.size())) die("tcp bulk write");
    reader.join();
    tcp_mibs = static_cast<double>(bulk_mib) / std::chrono::duration<double>(Clock::now() - t0).count();
  }

  const double t = median(tcp_rt);
  std::printf("round trip of a 1 KiB NDJSON line (median of %d)\n", trips);
  std::printf("  qel mesh stream:        %10.1f us\n  tcp loopback:           %10.1f us\n"
              "  ratio qel/tcp:          %10.2f\n  (qel in-memory pair:    %10.1f us, no QUIC)\n",
              q, t, t > 0 ? q / t : 0.0, lq);
  std::printf("bulk throughput of one stream (%zu MiB in 64 KiB writes)\n", bulk_mib);
  std::printf("  qel mesh stream:        %10.1f MiB/s\n  tcp loopback:           %10.1f MiB/s\n"
              "  ratio qel/tcp:          %10.3f\n  (qel in-memory pair:    %10.1f MiB/s, no QUIC)\n",
              qel_mibs, tcp_mibs, tcp_mibs > 0 ? qel_mibs / tcp_mibs : 0.0, lo_mibs);
  return 0;
}
