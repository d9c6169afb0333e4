// What every part of the simulation shares: its settings, the subnet's constants, the
// names and rows every node of the run gives a member, and the process's clocks.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "brain/feeds/registry_host.hpp"
#include "brain/pump/peer_round.hpp"
#include "brain/pump/pump.hpp"
#include "net/pairing/wire.hpp"
#include "net/quic/quic.hpp"
#include "net/seedproof/catchup.hpp"
#include "net/seedproof/exchange.hpp"
#include "store/identity/peer_addrs.hpp"
#include "wire/mesh/line_decoder.hpp"

namespace qel::bench::many_nodes {

namespace pj = qel::proto::json;
namespace sp = qel::net::seedproofx;
namespace pw = qel::net::pairing_wire;
using qel::brain::feeds::MembershipView;
using qel::brain::feeds::RegistryHost;
using qel::brain::pump::AddressStage;
using qel::brain::pump::PeerRound;
using qel::brain::pump::PumpClock;
using qel::brain::pump::Resolved;
using qel::brain::pump::RoundClock;
using qel::net::RosterPayload;
using qel::platform::IoError;
using qel::platform::IoKind;
using qel::store::RosterEntry;
using qel::wire::msg::NetPresenceEvent;

constexpr std::uint64_t kPeriodMs = 30000;  // the registry period's default
constexpr std::uint64_t kEvictMs = 300000;  // the eviction age's default
constexpr std::uint64_t kJoinGapMs = 1000;  // one join after another through node 0
inline const std::uint64_t kIdleMs = std::chrono::milliseconds(qel::net::quic::kIdleTimeout).count();
inline const std::string kSubnet = "lab";

struct Options {
  std::size_t nodes = 100;
  std::size_t observers = 16;
  std::size_t full = 300;
  bool before = false;
  bool untailored = false;
  int max_ticks = 60;
  bool check = false;
  bool kill = true;
  std::size_t verify = 0;
  std::uint64_t seed = 1;
  std::size_t late = 8;
};

// The process's CPU time and the wall clock, in seconds.
double cpu_seconds();
double wall_seconds();

pj::JsonValue address_of(const std::string& id);
// Distinct 64-character lower-case hexadecimal ids.
std::string node_id(std::size_t i);
// A member's row as every node of the run records it: only the stamp and lease vary.
RosterEntry row_of(std::size_t i, const std::string& id, std::uint32_t seen, std::uint64_t lease);

}  // namespace qel::bench::many_nodes
