// How long a notice takes to cross a thin link, against the link's own time for it, for
// two builds side by side: each build's three members, each in a network namespace of
// its own on a bridge of its build's, the way into the second held by a token bucket
// (`--rate`, 24 kbit/s unless told, latency 400 ms) with each burst of `--bursts` in
// turn (4 kB, then 32 kB: a queue of about 1 s, then of about 11 s, as a bloated mobile
// link has). For each burst the first member posts one notice of `--size` bytes
// (200,000) and the bench reads, for each build, when the second holds it (up to
// `--bound` seconds, 600), and how many bytes its link took in meanwhile. The link's own
// time is the notice's bytes at the rate; what the link took in at the rate says how
// much else crossed. Both meshes run at once, so the machine's load falls on both alike.
// Run by hand, as root:
//   build/thin_notice_bench --before /tmp/qel-base/build/qel [--after <qel>] [--rate 24kbit]
//                           [--bursts 4kb,32kb] [--size 200000] [--bound 600] [--settle 20]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "notice_meshes.hpp"

namespace {

using namespace qel::bench::notices;
using Clock = std::chrono::steady_clock;

// Bytes `netns`'s `link` took in; -1 when unread.
long rx_bytes(const std::string& netns, const std::string& link) {
  auto r = qel::e2e::ip({"-j", "-s", "-n", netns, "link", "show", link});
  auto j = nlohmann::json::parse(r.out, nullptr, false);
  if (!j.is_array() || j.empty()) return -1;
  return j[0]["stats64"]["rx"].value("bytes", -1L);
}

// The way into member `i` of `m` held to `rate` with `burst`: the bridge's port toward it
// ("p<letter><tag>" in "qel-<tag>-lan", as LinkedNamespaces names them). Empty when done.
std::string shape_into(const Mesh& m, std::size_t i, const std::string& rate, const std::string& burst) {
  const std::string& a = m.apart->names[0];
  const std::string tag = a.substr(4, a.size() - 6);
  const std::string port = std::string("p") + static_cast<char>('a' + i) + tag;
  auto r = qel::e2e::ip({"netns", "exec", "qel-" + tag + "-lan", "tc", "qdisc", "replace", "dev", port, "root", "tbf",
                         "rate", rate, "burst", burst, "latency", "400ms"});
  return r.code == 0 ? "" : "tc: " + r.err + r.trouble;
}

// "24kbit" as bits a second.
double bits_a_second(const std::string& rate) {
  double n = std::stod(rate);
  if (rate.find("mbit") != std::string::npos) return n * 1e6;
  if (rate.find("kbit") != std::string::npos) return n * 1e3;
  return n;
}

// Whether `n` holds a notice of ops whose body begins with `head`.
bool holds(const MeshNode& n, const std::string& head) {
  try {
    SQLite::Database db((n.identity() / "notifs.db").string(), SQLite::OPEN_READONLY);
    SQLite::Statement q(db, "SELECT count(*) FROM notifs WHERE subnet = 'ops' AND substr(body, 1, ?1) = ?2");
    q.bind(1, static_cast<int>(head.size()));
    q.bind(2, head);
    return q.executeStep() && q.getColumn(0).getInt64() > 0;
  } catch (const std::exception&) {
    return false;
  }
}

bool post(const MeshNode& n, const std::string& body) {
  for (int tries = 0; tries < 5 && !g_stop; ++tries)
    if (qel::e2e::run_child(n.command({"subnet", "notify", "--target", "ops", "--from", "bench"}), {body, true, true},
                            120s)
            .code == 0)
      return true;
  return false;
}

struct Crossing {
  std::optional<double> seconds;
  long took_in = 0;
};

// One notice posted on each mesh's first member at once; when each second member holds
// it (its body begins with `head`), and what its link took in meanwhile.
std::vector<Crossing> cross(TwoMeshes& two, const std::string& head, const std::string& body, long bound_s) {
  std::vector<Crossing> out(two.meshes.size());
  std::vector<long> rx0;
  for (auto& m : two.meshes) rx0.push_back(rx_bytes(m.apart->names[1], m.apart->veths[1]));
  const auto t0 = Clock::now();
  for (auto& m : two.meshes)
    if (!post(*m.nodes[0], body)) two.fail("the notice could not be posted on " + m.label);
  for (;;) {
    bool all = true;
    for (std::size_t k = 0; k < two.meshes.size(); ++k) {
      auto& m = two.meshes[k];
      if (!out[k].seconds && holds(*m.nodes[1], head)) {
        out[k].seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        out[k].took_in = rx_bytes(m.apart->names[1], m.apart->veths[1]) - rx0[k];
      }
      all = all && out[k].seconds;
    }
    if (all || !two.ok() || Clock::now() - t0 > std::chrono::seconds(bound_s)) break;
    idle_for(250ms);
  }
  for (std::size_t k = 0; k < out.size(); ++k)
    if (!out[k].seconds) out[k].took_in = rx_bytes(two.meshes[k].apart->names[1], two.meshes[k].apart->veths[1]) - rx0[k];
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string before, after = QEL_BINARY, rate = "24kbit", bursts = "4kb,32kb";
  std::size_t size = 200'000;
  long bound = 600, settle = 20;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--before") before = v;
    else if (k == "--after") after = v;
    else if (k == "--rate") rate = v;
    else if (k == "--bursts") bursts = v;
    else if (k == "--size") size = std::stoul(v);
    else if (k == "--bound") bound = std::stol(v);
    else if (k == "--settle") settle = std::stol(v);
  }
  if (before.empty() || ::geteuid() != 0 || size < 64) {
    std::fprintf(stderr,
                 "usage, as root: %s --before <older qel> [--after <qel>] [--rate 24kbit] [--bursts 4kb,32kb] "
                 "[--size BYTES] [--bound S] [--settle S]\n",
                 argv[0]);
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  stop_on_signals();

  TwoMeshes two("qel-thin", before, after, 3, Members::Apart);
  two.start_all();
  std::printf("three members a build, each in a namespace of its own; the way into the second held to %s\n",
              rate.c_str());
  for (auto& m : two.meshes)
    if (two.ok() && !post(*m.nodes[0], "the mesh is up")) two.fail("the first notice could not be posted");
  if (!two.await_all(1, 10min)) return two.exit_code();
  idle_for(std::chrono::seconds(settle));

  const double bps = bits_a_second(rate);
  std::stringstream list(bursts);
  int tag = 0;
  for (std::string burst; two.ok() && std::getline(list, burst, ',');) {
    for (auto& m : two.meshes)
      if (auto why = shape_into(m, 1, rate, burst); !why.empty()) two.fail(why);
    if (!two.ok()) break;
    const std::string head = "thin " + std::to_string(tag++) + " ";
    const std::string body = head + std::string(size - head.size(), 'q');
    const auto got = cross(two, head, body, bound);
    const double own = static_cast<double>(size) * 8.0 / bps;
    for (std::size_t k = 0; k < got.size(); ++k) {
      const double took = static_cast<double>(got[k].took_in) * 8.0 / bps;
      if (got[k].seconds)
        std::printf("burst %s, %s (%s): the notice crossed in %.1f s; the link's own time for it %.1f s (ratio %.2f); "
                    "the link took in %ld bytes meanwhile (%.1f s of it)\n",
                    burst.c_str(), two.meshes[k].label.c_str(), two.meshes[k].program.c_str(), *got[k].seconds, own,
                    *got[k].seconds / own, got[k].took_in, took);
      else
        std::printf("burst %s, %s (%s): the notice had not crossed after %ld s; the link took in %ld bytes (%.1f s "
                    "of it)\n",
                    burst.c_str(), two.meshes[k].label.c_str(), two.meshes[k].program.c_str(), bound, got[k].took_in,
                    took);
    }
  }
  return two.exit_code();
}
