// The subnet on the virtual clock: its nodes made and joined through node 0, one tick
// of every node's pump cycle (a whole node's PeerRound, a stand-in's own round by the
// same rules), and what the nodes' own tables say after it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "common.hpp"
#include "mesh.hpp"

namespace qel::bench::many_nodes {

class Sim {
 public:
  explicit Sim(const Options& o) : o_(o), mesh_(o, clock_) {}

  // The scenario, line by line on standard output; 1 when --check finds it failed.
  int run();

 private:
  // One tick and its line; the most rows and endpoints missing after it.
  std::pair<std::size_t, std::size_t> tick_line(int tick, double& cpu_sum);
  std::size_t join(std::size_t i);
  void build();
  void step(int tick);

  // A stand-in's pump cycle as PeerRound runs it: its targets are the members its roster
  // held when the cycle began, in the order of their ids; each connected one is served,
  // each other one not backed off is dialled.
  void stand_in_round(Node& n);

  struct RosterState {
    std::size_t most = 0, short_nodes = 0;
  };
  // The rows each live node's roster lacks of the subnet's members.
  RosterState roster_state() const;

  // The most live nodes' endpoints a live whole node's registry lacks.
  std::size_t presence_missing() const;

  // From the nodes' own tables: a whole node's pump connections, a stand-in's own.
  bool nobody_connected_to(std::size_t v) const;
  bool nobody_lists(std::size_t v) const;
  Counters totals() const;

  const Options& o_;
  VirtualClock clock_;
  Mesh mesh_;
  std::vector<std::size_t> observers_;
  std::vector<std::uint32_t> by_hex_;
  std::vector<std::size_t> phase_;
  std::uint64_t start_ms_ = 0;
  std::size_t last_handed_ = 0;
  std::size_t late_ = 0, members_ = 0;
};

}  // namespace qel::bench::many_nodes
