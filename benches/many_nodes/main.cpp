// Many nodes of one subnet in one process: each node's roster, registry host, pump
// round and registry push are the brain's and daemon's own code, run over an in-memory
// mesh on a virtual clock. One tick is one registry period; every node runs one pump
// cycle per tick. The subnet is made by joins through node 0, each handing the joiner
// what the pairing's Seed frame carries: all but the last few join at once, the last
// few one a tick once the others have met. Prints, tick by tick, the most roster rows
// any node lacks and the most endpoints any whole node lacks; then what a node sends
// per tick, what it writes to its registry files, its memory and its CPU.
//
//   many_nodes_sim [--nodes N] [--observers S] [--full N] [--late L] [--before] [--untailored]
//                  [--max-ticks T] [--no-kill] [--check] [--verify K] [--seed X]
//
// Past --full (default 300) nodes one machine cannot hold every node's registry and
// roster as the stores hold them: then S observers (default 16, among them the one
// before the last to join) are whole nodes and the others stand-ins. A stand-in keeps
// its roster as numbers (every member is a node of the run, so a row's texts follow
// from its index and only its last-seen stamp, lease and place in the roster vary),
// fits and merges it by the roster store's and the catch-up's rules (--verify K checks
// one stand-in offer in K against fit_roster itself), dials every member it holds, and
// keeps only its own endpoint's registry. The registry figures are the observers'; the
// roster is checked at every node.
// --late: how many join one a tick at the end (default 8).
// --before runs the code paths as they were before the scaling mends: a feed's
// membership view read per stream and walked per record, roster rows merged one at a
// time, the whole roster offered on connect, registry files written after every merge.
// --untailored answers a dialer's roster with the newest rows, whatever it showed.
// --seed: the order of the nodes' pump cycles within a tick.
// --check exits 1 unless the subnet converged and came back after a node's kill.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "subnet.hpp"

using qel::bench::many_nodes::Options;
using qel::bench::many_nodes::Sim;

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    auto value = [&]() -> std::size_t {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", argv[i]);
        std::exit(2);
      }
      return static_cast<std::size_t>(std::strtoull(argv[++i], nullptr, 10));
    };
    if (a == "--nodes") o.nodes = value();
    else if (a == "--observers") o.observers = value();
    else if (a == "--full") o.full = value();
    else if (a == "--max-ticks") o.max_ticks = static_cast<int>(value());
    else if (a == "--verify") o.verify = value();
    else if (a == "--seed") o.seed = value();
    else if (a == "--late") o.late = value();
    else if (a == "--before") o.before = true;
    else if (a == "--untailored") o.untailored = true;
    else if (a == "--check") o.check = true;
    else if (a == "--no-kill") o.kill = false;
    else {
      std::fprintf(stderr,
                   "usage: many_nodes_sim [--nodes N] [--observers S] [--full N] [--late L] [--before] "
                   "[--untailored] [--max-ticks T] [--no-kill] [--check] [--verify K] [--seed X]\n");
      return 2;
    }
  }
  if (o.nodes < 3 || o.observers < 2 || o.nodes >= (1u << 24)) {
    std::fprintf(stderr, "at least 3 nodes (and fewer than 2^24) and 2 observers\n");
    return 2;
  }
  o.observers = std::min(o.observers, o.nodes);
  Sim sim(o);
  return sim.run();
}
