// The seed proof on connect: both sides of a mesh connection agree on the subnets
// they share, prove them with tags on one stream the dialer opens, then trade roster
// rows and hand newer seeds to a peer one rotation behind. The outcome is the set of
// subnets the peer proved at this node's current epoch.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "net/seedproof/proof_types.hpp"
#include "net/seedproof/seedproof.hpp"
#include "proto/identity.hpp"
#include "proto/json.hpp"

namespace qel::net::quic {
class Connection;
class SendStream;
class RecvStream;
}  // namespace qel::net::quic

namespace qel::net::seedproofx {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// Every frame of the exchange is at most this long.
inline constexpr std::size_t kFrameLimit = 65536;
// A caller that gives no deadline of its own waits no longer than this for the whole
// exchange: a peer that holds a key but stalls must not hold the other side. The
// network host gives one and bounds each step by the path's progress instead.
inline constexpr std::chrono::seconds kProofBound{10};

// The stream the exchange runs on.
class ProofStream {
 public:
  virtual ~ProofStream() = default;
  virtual bool write_all(std::span<const std::uint8_t> bytes, Deadline deadline) = 0;
  // Exactly out.size() bytes; false on the end of the stream, an error or the deadline.
  virtual bool read_exact(std::span<std::uint8_t> out, Deadline deadline) = 0;
  // Ends the sending half after what was written.
  virtual void finish() = 0;
};

// One frame: the byte count as u32 big-endian, then the bytes.
bool write_frame(ProofStream& stream, std::span<const std::uint8_t> bytes, Deadline deadline);
// None for a length of 0 or above `limit`, an early end, an error or the deadline.
std::optional<std::vector<std::uint8_t>> read_frame(ProofStream& stream, std::size_t limit, Deadline deadline);
bool write_frame(quic::SendStream& send, std::span<const std::uint8_t> bytes, Deadline deadline);
std::optional<std::vector<std::uint8_t>> read_frame(quic::RecvStream& recv, std::size_t limit, Deadline deadline);

// The subnets the peer proved at this node's current epoch (possibly none, when it
// proved only a previous one), or none when the proof failed.
using ProofOutcome = std::optional<std::set<std::string>>;

// Opens (dialer) or accepts (acceptor) the exchange's stream; null when it cannot.
using StreamSource = std::function<std::unique_ptr<ProofStream>(Deadline deadline)>;

// The routine itself, for either role, over any stream. `peer_id` is the key the
// transport authenticated. Without a deadline (Deadline::max()) it is kProofBound from now.
ProofOutcome run_proof(seedproof::Role role, const proto::identity::PublicKey& own_key,
                       std::span<const std::uint8_t, 32> peer_id, const std::vector<SubnetSeed>& subnets,
                       const std::optional<ProofContext>& context, const proto::json::JsonValue& own_addr,
                       StageLabel& stage, const StreamSource& get_stream, Deadline deadline);

// Over a QUIC connection on "qel-core/net/0": the dialer opens the stream, the
// acceptor takes the first one the peer opens. Neither waits past the deadline, or
// kProofBound without one.
ProofOutcome run_dialer(const proto::identity::PublicKey& own_key, quic::Connection& connection,
                        const std::vector<SubnetSeed>& subnets, const std::optional<ProofContext>& context,
                        const proto::json::JsonValue& own_addr, StageLabel& stage,
                        Deadline deadline = Deadline::max());
ProofOutcome run_acceptor(const proto::identity::PublicKey& own_key, quic::Connection& connection,
                          const std::vector<SubnetSeed>& subnets, const std::optional<ProofContext>& context,
                          const proto::json::JsonValue& own_addr, StageLabel& stage,
                          Deadline deadline = Deadline::max());

}  // namespace qel::net::seedproofx
