// The daemon's pairing host: the route of incoming "qel-core/pair/0" connections (the
// member side, one ceremony at a time node-wide), and the joiner's operations that the
// broker's pairing requests call (join, and meet a member first). Every outcome is
// reported: the member side on standard error, the joiner side as one reply.
//
// The broker's thread blocks in `join` and `meet` until they end; the route runs on a
// network host thread of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/endpoint/peer_addr.hpp"
#include "net/pairing/ceremony.hpp"
#include "net/quic/quic.hpp"
#include "platform/result.hpp"
#include "proto/identity.hpp"
#include "proto/pairing_gate.hpp"
#include "store/trust/subnet_records.hpp"
#include "wire/local/msg_pair.hpp"

namespace qel::daemon::pairhost {

struct PairBounds {
  std::chrono::milliseconds ceremony{60000};    // one ceremony, either side
  std::chrono::milliseconds ask{5000};          // a connection's wait to open its stream
  std::chrono::milliseconds linger{10000};      // waiting for the joiner to close
  std::size_t waiting = 16;                     // connections yet to ask for a ceremony, at once
  std::chrono::milliseconds rendezvous{75000};  // finding a member by the meet
  std::chrono::milliseconds attempt_pause{500};
  std::chrono::milliseconds retry_pause{1200};  // before the previous step's ceremony
};

// The five-line report (or the last error alone) of a meet nobody answered.
struct ClockReport {
  std::uint64_t step = 0;
  std::int64_t offset = 0;
  bool corrected = false;
};
std::string meet_failure_text(const std::string& families, const std::string& last_error, std::uint32_t attempts,
                              std::uint64_t elapsed_secs, std::uint64_t deadline_secs, const ClockReport& clock,
                              bool verbose);

// Why a join cannot start on a machine whose label (`label`, as read) is not UTF-8:
// members refuse such a label in the intro, so the join says so before asking one.
std::string label_not_text_detail(std::string_view label);
// Why a join cannot start on a machine whose label is longer than kMachineLabelMax: the
// label goes into every member's roster row of this node, so it is bounded before any
// member is asked.
std::string label_too_long_detail(std::size_t bytes);

// The joiner's close of a pairing connection whose join it could not keep (its stores
// refused the seed or the rows): the member takes back the rows it recorded of it.
inline constexpr std::uint64_t kJoinNotKeptClose = 3;

class PairHost {
 public:
  explicit PairHost(proto::identity::KeyPair node_key, PairBounds bounds = {});

  // The node endpoint the joiner dials from; none until the network host is bound.
  void attach(net::quic::Endpoint endpoint);

  // One incoming pairing connection, to its end (ceremony, records, linger).
  void route(net::quic::Connection conn);

  wire::msg::PairJoinReply join(const std::string& subnet, const std::string& code,
                                const std::optional<net::endpoint::PeerAddr>& responder);
  qel::Result<net::endpoint::PeerAddr, wire::msg::PairJoinReply> meet(const std::string& subnet, bool verbose);

  // Taken by a ceremony in the route; a second connection asking meanwhile is refused.
  bool ceremony_running();
  // Connections in the route that have not yet asked for a ceremony.
  std::size_t waiting_to_ask() const { return waiting_.load(); }

 private:
  std::optional<net::quic::Endpoint> endpoint();
  // Why no connection was made, and whether a member answered the rendezvous first.
  struct DialFailure {
    std::string text;
    bool met = false;
    bool busy = false;  // the member refused the connection while in another ceremony
  };
  qel::Result<net::quic::Connection, DialFailure> dial(const std::string& subnet,
                                                      const std::optional<net::endpoint::PeerAddr>& responder);

  proto::identity::KeyPair key_;
  PairBounds bounds_;
  std::mutex endpoint_mu_;
  std::optional<net::quic::Endpoint> endpoint_;
  // The ceremony on the stream a connection opened, once it holds `guard`, which it
  // lets go before the joiner's last answer is out.
  // What the roster held of a joiner in its subnet before the ceremony recorded it.
  struct HeldBefore {
    std::vector<store::RosterEntry> members;
    std::vector<store::Tombstone> tombstones;
    std::vector<store::Readmission> readmissions;
  };
  qel::Result<net::pairing::PairedJoiner, net::pairing::PairingError> run_ceremony(
      net::quic::Connection& conn, net::quic::BiStream& bi, std::unique_lock<std::mutex>& guard,
      net::quic::Deadline deadline, std::optional<HeldBefore>& before);
  // The joiner's close says whether it kept the join; one it did not keep is taken back.
  void settle_verdict(const net::pairing::PairedJoiner& done, const std::optional<net::quic::CloseInfo>& closed,
                      const std::optional<HeldBefore>& before);

  std::atomic<std::size_t> waiting_{0};
  std::mutex ceremony_;  // held by the route's one ceremony; only ever tried
  proto::gate::CeremonyGate gate_;
};

}  // namespace qel::daemon::pairhost
