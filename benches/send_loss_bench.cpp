// Loss and duplicates of cross-node sends under concurrency and crashes: N `qel send`
// processes on node A at once, each sending M messages into one endpoint of node B
// (live: B runs `qel ready` for it; spooled: nobody listens), optionally killing B's
// listener, daemon or whole node at random while they run. Each row counts the messages
// reported SENT, those reported otherwise, the SENT ones found nowhere on B (lost) and
// those found twice. Fresh nodes for every row. Run by hand:
//   build/send_loss_bench [--program=/path/to/qel] [--per=500] [--kill-per=200]
//                         [--kill-every=N] [--senders=4,8]
//                         [--rows=plain,listener,daemon,node]
// The victim is killed after every half to one and a half times --kill-every sends have
// been answered (an eighth of the row's sends when not given).
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/mesh/send_flood.hpp"

namespace {

using namespace qel;
namespace flood = e2e::flood;

struct Options {
  std::string program;
  int per = 500;
  int kill_per = 200;
  int kill_every = 0;
  std::vector<int> senders{4, 8};
  std::vector<std::string> rows{"plain", "listener", "daemon", "node"};
};

std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  for (std::string part; std::getline(in, part, ',');)
    if (!part.empty()) out.push_back(part);
  return out;
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](std::string_view key) -> std::optional<std::string> {
      if (a.starts_with(key)) return a.substr(key.size());
      return std::nullopt;
    };
    if (auto v = value("--program=")) o.program = *v;
    else if (auto v2 = value("--per=")) o.per = std::atoi(v2->c_str());
    else if (auto v3 = value("--kill-per=")) o.kill_per = std::atoi(v3->c_str());
    else if (auto v6 = value("--kill-every=")) o.kill_every = std::atoi(v6->c_str());
    else if (auto v4 = value("--senders=")) {
      o.senders.clear();
      for (const auto& p : split(*v4)) o.senders.push_back(std::atoi(p.c_str()));
    } else if (auto v5 = value("--rows=")) o.rows = split(*v5);
  }
  return o;
}

void one_row(const Options& o, const std::string& what, flood::Plan plan) {
  e2e::MeshPair n;
  n.a.program = o.program;
  n.b.program = o.program;
  n.know_on_a({"beta", "delta"}, "nodeB");
  std::string why;
  if (!n.start(&why)) {
    std::printf("| %s | %d x %d | %s | did not start: %s |\n", what.c_str(), plan.senders, plan.per_sender,
                plan.target.c_str(), why.substr(0, 200).c_str());
    return;
  }
  n.perch_on_b("delta");
  const auto t0 = std::chrono::steady_clock::now();
  auto t = flood::run(n.a, n.b, plan, n.a.home.parent_path());
  const auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("| %s | %d x %d | %s | %d | %d (%d unconfirmed) | %d | %d | %d | %.1f s |\n", what.c_str(),
              plan.senders, plan.per_sender, plan.live ? "live" : "spooled", t.sent, t.not_sent, t.unconfirmed, t.lost,
              t.duplicated, t.kills, secs);
  if (!t.first_other.empty()) std::printf("    first answer not SENT: %s\n", t.first_other.substr(0, 300).c_str());
  std::fflush(stdout);
  n.a.stop();
  n.b.stop();
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  std::printf("binary: %s\n", o.program.empty() ? QEL_BINARY : o.program.c_str());
  std::printf("| row | senders x messages | endpoint | SENT | not SENT | SENT but lost | duplicated | kills | time |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|\n");
  for (const auto& row : o.rows) {
    if (row == "plain") {
      for (int s : o.senders)
        for (bool live : {true, false}) one_row(o, row, {s, o.per, live ? "beta" : "delta", live});
      continue;
    }
    flood::Kill k = row == "listener" ? flood::Kill::Listener : row == "daemon" ? flood::Kill::Daemon : flood::Kill::Node;
    const int s = o.senders.back();
    const int every = o.kill_every;
    one_row(o, row, {s, o.kill_per, "beta", true, k, every});
    if (k != flood::Kill::Listener) one_row(o, row, {s, o.kill_per, "delta", false, k, every});
  }
  return 0;
}
