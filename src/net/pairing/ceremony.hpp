// The pairing ceremony on one "qel-core/pair/0" connection, as either side runs it.
//
// The responder is a member holding the subnet's seed: it admits a joiner on the
// one-time code alone and hands over the seed, epoch, admin seed, mode and roster. The
// initiator is the joiner holding the code: it proves the code and enters what it
// receives into its in-memory stores (saving them is the caller's).
//
// Every read and write waits no later than `deadline`; a caller bounds the whole run
// by it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "net/pairing/wire.hpp"
#include "net/quic/quic.hpp"
#include "platform/result.hpp"
#include "proto/identity.hpp"
#include "proto/pairing_gate.hpp"
#include "store/trust/subnet_records.hpp"

namespace qel::net::pairing {

using pairing_wire::Intro;

// A joiner the responder admitted.
struct PairedJoiner {
  std::string subnet;          // as the Hello named it
  std::optional<Intro> intro;  // as the Hello carried it
  std::string joiner;          // the connection's authenticated key, 64 lower-case hex digits
  bool operator==(const PairedJoiner&) const = default;
};

// The one stream a joiner opens to ask for a ceremony.
qel::Result<quic::BiStream, PairingError> accept_ceremony(quic::Connection& conn, quic::Deadline deadline);

// The responder on the stream of `accept_ceremony`. `settled` gets the joiner, or none
// when the ceremony failed, before the joiner's last answer is out.
qel::Result<PairedJoiner, PairingError> run_responder(quic::Connection& conn, quic::BiStream& bi,
                                                      const proto::identity::PublicKey& own,
                                                      const store::SubnetStore& subnets,
                                                      const store::RosterStore& roster, proto::gate::CeremonyGate& gate,
                                                      std::uint64_t now_secs, quic::Deadline deadline,
                                                      const std::function<void(const PairedJoiner*)>& settled = {});
// The same, accepting the stream first.
qel::Result<PairedJoiner, PairingError> run_responder(quic::Connection& conn, const proto::identity::PublicKey& own,
                                                      const store::SubnetStore& subnets,
                                                      const store::RosterStore& roster, proto::gate::CeremonyGate& gate,
                                                      std::uint64_t now_secs, quic::Deadline deadline,
                                                      const std::function<void(const PairedJoiner*)>& settled = {});

// The step a joiner announces: now / 30 less `steps_back`, never below 0.
std::uint64_t joiner_step(std::uint64_t now_secs, std::uint64_t steps_back);

// What a joiner holds after the ceremony: the Seed frame as received.
struct Joined {
  pairing_wire::Seed seed;
};

// Enters a received Seed into the stores: the subnet record (a record of that name
// already there stays as it is when its seed is the same one, and is refused when it
// differs, changing nothing), then the roster rows and tombstones.
qel::Result<void, PairingError> apply_seed(store::SubnetStore& subnets, store::RosterStore& roster,
                                          std::string_view subnet, const pairing_wire::Seed& seed);

qel::Result<Joined, PairingError> run_initiator(quic::Connection& conn, const proto::identity::PublicKey& own,
                                                std::string_view subnet, std::string_view code,
                                                std::uint64_t now_secs, std::uint64_t steps_back,
                                                const std::optional<Intro>& intro, store::SubnetStore& subnets,
                                                store::RosterStore& roster, quic::Deadline deadline);

}  // namespace qel::net::pairing
