// The member side of the rendezvous meet. For every attached subnet and every 30-second
// step of the ceremony clock, a meet endpoint keyed by the step's rendezvous key pair
// answers any probe with this node's endpoint address (subnet names are not secrets).
// Each cycle's meet endpoints live until the end of the next step window, so two are
// up per subnet in the steady state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "net/endpoint/endpoint.hpp"
#include "net/endpoint/peer_addr.hpp"
#include "net/quic/quic.hpp"
#include "platform/result.hpp"

namespace qel::net::pairhost {

// The subnets one node holds at most. Each attached subnet keeps two meet endpoints up
// (about six descriptors and two threads of the daemon's), so this keeps a daemon well
// within a common limit of 1024 descriptors beside its sessions; `subnet create` and
// `subnet join` refuse to pass it.
inline constexpr std::size_t kMaxSubnets = 64;

// What every meet endpoint is bound with: the node endpoint's relay setting and bind
// options (a fixed port handed on as the ordinary mode).
struct MeetBindOptions {
  endpoint::RelayChoice relay = endpoint::RelayChoice::Preset;
  endpoint::BindMode mode;
  bool no_local_discovery = false;
  // Binds instead of the mode (the host's own bind seam); empty: bind by the mode.
  std::function<quic::Result<quic::Endpoint>(quic::BindConfig)> bind;
};

struct MeetServerSettings {
  MeetBindOptions bind;
  // The node endpoint, whose address record each meet task captures when spawned.
  quic::Endpoint node;
  // Unix seconds; empty: the ceremony clock.
  std::function<std::uint64_t()> clock;
};

// Serves one meet connection on a bound meet endpoint: accept, read the probe (at most
// 4096 bytes, not examined), write the record, finish, wait for the close.
qel::Result<void, endpoint::MeetError> serve_meet_connection(quic::Endpoint& meet, const endpoint::PeerAddr& record,
                                                            std::stop_token stop);

// One meet task: binds the step's meet endpoint for the subnet and serves connections
// one after another until `stop`; returns at once when the bind fails.
void serve_meet(const MeetBindOptions& options, const std::string& subnet, std::uint64_t step,
                const endpoint::PeerAddr& record, std::stop_token stop);

// Closes at once, in every meet server of this process, the meet endpoints of subnets
// this node no longer holds or was revoked from (each server also looks every second).
void retire_unheld_meets();

class MeetServer {
 public:
  // Starts the cycle thread; the first cycle runs at once.
  static qel::Result<std::unique_ptr<MeetServer>, std::string> start(MeetServerSettings settings);
  ~MeetServer();
  MeetServer(const MeetServer&) = delete;
  MeetServer& operator=(const MeetServer&) = delete;

  // Ends the cycles and every meet task, and waits for them.
  void stop();
  // Ends the current wait early so the next cycle starts now (for a clock that jumped).
  void next_cycle();
  // Completed cycles.
  std::uint64_t cycles() const;

  struct Impl;
  explicit MeetServer(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qel::net::pairhost
