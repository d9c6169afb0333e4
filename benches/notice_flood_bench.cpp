// What a flood of notices costs while it is written, for two builds side by side: each
// build's N nodes (10 unless told), each in a network namespace of its own on a bridge of
// its build's (a machine of its own), a live endpoint on each, every node's roster listing
// every other. Once a first small notice reached every member and `--settle` seconds
// passed, the first `--posters` nodes (1) of each post `--count` notices of `--size`
// bytes between them (40 of 549,272: 22 MB), each `--at-once` (4) `qel subnet notify` at a
// time, a post that fails posted again. It reads, until every member holds every notice
// and `--rest` seconds (300) after:
// - the brains' anonymous memory each half second: the peak of the largest and of all;
// - the daemons' anonymous memory before the posts and at the end;
// - the bytes the nodes' links sent from the first post (every byte one node sent
//   another), at 100 s, when all hold all, and at the end.
// Both meshes run at once. Run by hand, as root:
//   build/notice_flood_bench --before /tmp/qel-base/build/qel [--after <qel>] [--nodes 10] [--posters 1]
//                            [--count 40] [--size 549272] [--at-once 4] [--settle 30] [--rest 300]
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "notice_meshes.hpp"

namespace {

using namespace qel::bench::notices;
using Clock = std::chrono::steady_clock;

struct Flood {
  int count = 40, at_once = 4, posters = 1;
  std::size_t size = 549'272;
};

// What one mesh's flood took: its brains' peaks, its posts' failures, its bytes.
struct Seen {
  std::vector<long> brain_peak_kb;  // by node
  long all_peak_kb = 0;
  std::atomic<int> failed{0};
  std::string first_failure;
  long bytes_100s = -1, bytes_all = -1;
  double all_after_s = -1;
};

std::string body_of(std::size_t n, int tag) {
  std::string out = "flood " + std::to_string(tag) + " ";
  out += std::string(n - out.size(), static_cast<char>('a' + tag % 26));
  return out;
}

// `qel subnet notify` on `n`, again until it says it stored the notice (five tries).
void post_one(const MeshNode& n, const std::string& body, Seen& seen, std::mutex& mu) {
  for (int tries = 0; tries < 5 && !g_stop; ++tries) {
    auto r = qel::e2e::run_child(n.command({"subnet", "notify", "--target", "ops", "--from", "bench"}),
                                 {body, true, true}, 120s);
    if (r.code == 0) return;
    ++seen.failed;
    std::lock_guard lock(mu);
    if (seen.first_failure.empty()) seen.first_failure = r.err + r.trouble;
  }
}

// The flood on the first `f.posters` nodes of `m`, each posting its share of the
// notices `f.at_once` at a time, all at once.
void flood(const Mesh& m, const Flood& f, Seen& seen) {
  std::mutex mu;
  const int posters = std::min<int>(f.posters, static_cast<int>(m.nodes.size()));
  std::vector<std::thread> each;
  for (int p = 0; p < posters; ++p)
    each.emplace_back([&, p] {
      // Poster p posts the notices p, p + posters, ...
      std::vector<int> mine;
      for (int k = p; k < f.count; k += posters) mine.push_back(k);
      for (std::size_t i = 0; i < mine.size() && !g_stop; i += static_cast<std::size_t>(f.at_once)) {
        std::vector<std::thread> batch;
        for (std::size_t j = i; j < std::min(mine.size(), i + static_cast<std::size_t>(f.at_once)); ++j)
          batch.emplace_back([&, k = mine[j]] { post_one(*m.nodes[static_cast<std::size_t>(p)], body_of(f.size, k), seen, mu); });
        for (auto& t : batch) t.join();
      }
    });
  for (auto& t : each) t.join();
}

void sample(const Mesh& m, Seen& s) {
  const auto kb = m.brains_anon_kb();
  if (s.brain_peak_kb.size() < kb.size()) s.brain_peak_kb.resize(kb.size());
  for (std::size_t i = 0; i < kb.size(); ++i) s.brain_peak_kb[i] = std::max(s.brain_peak_kb[i], kb[i]);
  s.all_peak_kb = std::max(s.all_peak_kb, sum_of(kb));
}

long min_held(const Mesh& m) {
  long least = -1;
  for (auto* n : m.nodes) {
    long held = notices_on(*n);
    if (least < 0 || held < least) least = held;
  }
  return least;
}

double mb_of(long bytes) { return static_cast<double>(bytes) / 1e6; }
double mb_of_kb(long kb) { return static_cast<double>(kb) / 1024.0; }

// Samples both meshes until every member holds `want` and `rest` more has passed.
void watch(TwoMeshes& two, Seen (&seen)[2], long want, std::chrono::seconds rest) {
  const auto t0 = Clock::now();
  auto last_line = t0;
  std::optional<Clock::time_point> all_since;
  while (two.ok()) {
    const auto now = Clock::now();
    const double t = std::chrono::duration<double>(now - t0).count();
    bool all = true;
    for (int k = 0; k < 2; ++k) {
      auto& m = two.meshes[k];
      sample(m, seen[k]);
      if (seen[k].bytes_100s < 0 && t >= 100) seen[k].bytes_100s = m.bytes() - m.bytes0;
      if (seen[k].all_after_s < 0) {
        if (m.holds_all(want)) {
          seen[k].all_after_s = t;
          seen[k].bytes_all = m.bytes() - m.bytes0;
        } else {
          all = false;
        }
      }
    }
    if (now - last_line >= 10s) {
      last_line = now;
      for (int k = 0; k < 2; ++k) {
        auto& m = two.meshes[k];
        std::printf("%5.0f s %s: the fewest held %ld of %ld; %s; %.1f MB moved\n", t, m.label.c_str(), min_held(m),
                    want, m.memory().c_str(), mb_of(m.bytes() - m.bytes0));
      }
    }
    if (all && !all_since) all_since = now;
    if (all_since && now - *all_since >= rest) return;
    if (now - t0 > 30min) two.fail("the meshes did not converge within 30 minutes");
    idle_for(500ms);
  }
}

void report(const TwoMeshes& two, const Seen (&seen)[2], const std::vector<long> (&daemons_before)[2], const Flood& f,
            long rest_s) {
  const double sent = static_cast<double>(f.size) * f.count;
  const auto members = static_cast<double>(two.meshes[0].nodes.size());
  long largest[2], all[2], bytes[2];
  for (int k = 0; k < 2; ++k) {
    const auto& m = two.meshes[k];
    const auto& s = seen[k];
    largest[k] = most_of(s.brain_peak_kb);
    all[k] = s.all_peak_kb;
    bytes[k] = m.bytes() - m.bytes0;
    const auto d_after = m.daemons_anon_kb();
    std::printf("%s (%s): every member held all after %.0f s; %d posts failed and were posted again%s%s\n",
                m.label.c_str(), m.program.c_str(), s.all_after_s, s.failed.load(),
                s.first_failure.empty() ? "" : ", the first saying: ", s.first_failure.c_str());
    std::string by_node;
    for (long kb : s.brain_peak_kb) by_node += (by_node.empty() ? "" : ", ") + std::to_string(kb / 1024);
    std::printf("  brains' peak: %.1f MB the largest, %.1f MB in all (by node, MB: %s)\n", mb_of_kb(largest[k]),
                mb_of_kb(all[k]), by_node.c_str());
    std::printf("  daemons: %.1f MB in all before (at most %.1f MB one), %.1f MB %ld s after all held all "
                "(at most %.1f MB one): %.2f times\n",
                mb_of_kb(sum_of(daemons_before[k])), mb_of_kb(most_of(daemons_before[k])), mb_of_kb(sum_of(d_after)),
                rest_s, mb_of_kb(most_of(d_after)),
                static_cast<double>(sum_of(d_after)) / static_cast<double>(std::max(1L, sum_of(daemons_before[k]))));
    std::printf("  bytes moved: %.1f MB in the first 100 s, %.1f MB when all held all, %.1f MB at the end "
                "(%.2f times (members - 1) x the notices' %.1f MB)\n",
                mb_of(s.bytes_100s), mb_of(s.bytes_all), mb_of(bytes[k]),
                static_cast<double>(bytes[k]) / ((members - 1) * sent), sent / 1e6);
  }
  std::printf("after / before: the largest brain %.3f, the brains in all %.3f, bytes %.3f\n",
              static_cast<double>(largest[1]) / static_cast<double>(std::max(1L, largest[0])),
              static_cast<double>(all[1]) / static_cast<double>(std::max(1L, all[0])),
              static_cast<double>(bytes[1]) / static_cast<double>(std::max(1L, bytes[0])));
}

}  // namespace

int main(int argc, char** argv) {
  std::string before, after = QEL_BINARY;
  int nodes = 10;
  long settle = 30, rest = 300;
  Flood f;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--before") before = v;
    else if (k == "--after") after = v;
    else if (k == "--nodes") nodes = std::stoi(v);
    else if (k == "--count") f.count = std::stoi(v);
    else if (k == "--posters") f.posters = std::max(1, std::stoi(v));
    else if (k == "--size") f.size = std::stoul(v);
    else if (k == "--at-once") f.at_once = std::max(1, std::stoi(v));
    else if (k == "--settle") settle = std::stol(v);
    else if (k == "--rest") rest = std::stol(v);
  }
  if (before.empty() || ::geteuid() != 0 || nodes < 2 || f.size < 64) {
    std::fprintf(stderr,
                 "usage, as root: %s --before <older qel> [--after <qel>] [--nodes N] [--posters P] [--count C] "
                 "[--size BYTES] [--at-once K] [--settle S] [--rest S]\n",
                 argv[0]);
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  stop_on_signals();

  TwoMeshes two("qel-flood", before, after, nodes, Members::Apart);
  for (auto& m : two.meshes)
    for (std::size_t i = 0; i < m.nodes.size() && two.ok(); ++i) two.fleet().perch_on(*m.nodes[i], "ep" + std::to_string(i));
  two.start_all();
  std::printf("%d nodes a build, each in a namespace of its own, with a live endpoint each; %d notices of %zu bytes, "
              "%d at a time, on the first %d node(s)\n",
              nodes, f.count, f.size, f.at_once, std::min(f.posters, nodes));
  Seen first[2];
  std::mutex first_mu;
  for (int k = 0; k < 2 && two.ok(); ++k) post_one(*two.meshes[k].nodes[0], "the mesh is up", first[k], first_mu);
  if (!two.await_all(1, 10min)) return two.exit_code();
  idle_for(std::chrono::seconds(settle));

  std::vector<long> daemons_before[2];
  for (int k = 0; k < 2; ++k) {
    auto& m = two.meshes[k];
    daemons_before[k] = m.daemons_anon_kb();
    m.bytes0 = m.bytes();
    std::printf("%s: before the flood: %s\n", m.label.c_str(), m.memory().c_str());
  }
  Seen seen[2];
  std::thread floods[2];
  for (int k = 0; k < 2; ++k) floods[k] = std::thread([&, k] { flood(two.meshes[k], f, seen[k]); });
  watch(two, seen, f.count + 1, std::chrono::seconds(rest));
  for (auto& t : floods) t.join();
  if (two.ok()) report(two, seen, daemons_before, f, rest);
  return two.exit_code();
}
