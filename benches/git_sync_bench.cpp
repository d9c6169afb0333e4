// A context branch of 1,000 commits and 50 MB of history synced from node B to node A
// (git bundle over one mesh stream of two real daemons, B's brain serving, then the
// fetch into refs/qel-sync and the merge that creates the branch and checks out its
// worktree on A), beside what a user would do by hand on the same machine in the same
// run: `git bundle create` in B's repository and `git fetch` from the bundle file into
// an empty one. Each round pulls into a fresh repository; the two roads take turns.
// Run by hand:
//   build/git_sync_bench [rounds]
// With QEL_BENCH_QEL=<path to another qel> the daemons (B's serving brain among them) are
// that build's; the pull itself is always this build's.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "brain/sync/sync.hpp"
#include "e2e/mesh/mesh_daemons.hpp"
#include "platform/local_socket.hpp"
#include "store/context/contextstore.hpp"
#include "store/git/git.hpp"
#include "store/trust/roster.hpp"
#include "store/trust/visibility.hpp"

namespace {

using namespace qel;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace git = store::git;

constexpr int commits = 1000;
constexpr std::size_t blob_bytes = 50 * 1000;  // incompressible: 50 MB over the history
constexpr int files = 20;

// The branch a-bench in `seed`, written in one fast-import run: each commit replaces one
// of `files` files with fresh random bytes.
bool make_history(const fs::path& seed) {
  std::mt19937_64 rng(42);
  std::string in;
  in.reserve(commits * (blob_bytes + 200));
  std::string blob(blob_bytes, '\0');
  for (int i = 1; i <= commits; ++i) {
    for (std::size_t k = 0; k < blob_bytes; k += 8) {
      const auto v = rng();
      std::memcpy(blob.data() + k, &v, std::min<std::size_t>(8, blob_bytes - k));
    }
    in += "commit refs/heads/a-bench\ncommitter qel-core <qel-core@localhost> " + std::to_string(1700000000 + i) +
          " +0000\ndata 4\nc" + std::to_string(i % 10) + "\n\n";
    in += "M 100644 inline f" + std::to_string(i % files) + ".bin\ndata " + std::to_string(blob_bytes) + "\n" + blob + "\n";
  }
  auto r = git::run_with_timeout({"-C", seed.string(), "fast-import", "--quiet"}, std::nullopt, in,
                                 std::chrono::minutes(5));
  if (!r || r->code != 0) {
    std::fprintf(stderr, "fast-import: %s\n", r ? r->err.c_str() : r.error().text.c_str());
    return false;
  }
  return true;
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::uint64_t dir_bytes(const fs::path& p) {
  std::uint64_t n = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file(ec)) n += it->file_size(ec);
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  platform::ignore_sigpipe();
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  e2e::MeshPair t;
  t.a.program = t.b.program = bench::qel_bin();
  const auto b_store = store::contextstore::open_at(t.b.home / "tracked");
  if (!b_store) return std::fprintf(stderr, "B's store: %s\n", b_store.error().text.c_str()), 1;
  std::fprintf(stderr, "writing %d commits into B's store...\n", commits);
  if (!make_history(b_store->seed)) return 1;
  std::fprintf(stderr, "B's repository: %.1f MB\n", static_cast<double>(dir_bytes(b_store->seed)) / 1e6);
  (void)store::roster::modify_at(t.b.home / "identity" / "roster.json", [&](store::RosterStore& r) {
    r.record_member("ops", t.a.id, "a", "m-a", std::nullopt, "100", 1);
    return true;
  });
  store::VisibilityStore vis;
  vis.sync_subnets = {{"bench", {"ops"}}};
  (void)store::visibility::save_at(t.b.home / "identity" / "visibility.json", vis);

  std::string why;
  if (!t.start(&why)) return std::fprintf(stderr, "%s\n", why.c_str()), 1;
  auto dial = t.dial_b_from_a(std::chrono::seconds(30), &why);
  if (!dial) return std::fprintf(stderr, "dial: %s\n", why.c_str()), 1;

  const auto work = t.a.home / "bench";
  std::vector<double> qel_ms, git_ms;
  std::uint64_t op = 1000;
  std::uint64_t bundle_size = 0;
  for (int r = 0; r < rounds; ++r) {
    {
      auto into = store::contextstore::open_at(work / ("qel-" + std::to_string(r)));
      if (!into) return 1;
      const auto t0 = Clock::now();
      auto got = brain::sync::pull_from_peer(dial->conn, dial->conn_id, {"a-bench"}, ++op, wire::msg::Minter::Cli,
                                             *into, t.a.home / "scratch" / "pump");
      const double ms = ms_since(t0);
      if (!got || got->merges.size() != 1)
        return std::fprintf(stderr, "pull: %s\n%s\n", got ? "no merge" : got.error().text.c_str(), t.b.log().c_str()), 1;
      qel_ms.push_back(ms);
    }
    {
      const auto repo = work / ("git-" + std::to_string(r) + ".git");
      const auto bundle = work / ("git-" + std::to_string(r) + ".bundle");
      (void)git::run_checked({"init", "-q", "--bare", repo.string()});
      const auto t0 = Clock::now();
      auto made = git::run_with_timeout({"-C", b_store->seed.string(), "bundle", "create", "-q", bundle.string(), "a-bench"},
                                        std::nullopt, std::nullopt, std::chrono::minutes(5));
      auto fetched = git::run_with_timeout(
          {"-C", repo.string(), "fetch", "-q", bundle.string(), "refs/heads/a-bench:refs/heads/a-bench"}, std::nullopt,
          std::nullopt, std::chrono::minutes(5));
      const double ms = ms_since(t0);
      if (!made || made->code != 0 || !fetched || fetched->code != 0) return std::fprintf(stderr, "git road failed\n"), 1;
      bundle_size = fs::file_size(bundle);
      git_ms.push_back(ms);
    }
    std::fprintf(stderr, "round %d: qel %.0f ms, git %.0f ms\n", r + 1, qel_ms.back(), git_ms.back());
  }
  const double q = median(qel_ms), g = median(git_ms);
  std::printf("history: %d commits, bundle %.1f MB, %d rounds\n", commits, static_cast<double>(bundle_size) / 1e6, rounds);
  std::printf("qel sync B->A (mesh, fetch, merge, checkout): median %.0f ms\n", q);
  std::printf("git bundle create + git fetch (same machine):  median %.0f ms\n", g);
  std::printf("ratio qel/git: %.2f\n", g > 0 ? q / g : 0.0);
  return 0;
}
