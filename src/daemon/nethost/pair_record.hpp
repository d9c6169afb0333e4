// What a node records after a pairing ceremony succeeded, beyond the subnet seed: where
// the peer is reached, the peer's and this node's own rows in the roster, and the
// control-surface mode the subnet declares. Nothing here can fail a pairing: each
// operation reports its own trouble on standard error and returns.
//
// Roster changes are made in the caller's in-memory roster; the caller saves it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "net/endpoint/peer_addr.hpp"
#include "net/quic/quic.hpp"
#include "store/util/store_enums.hpp"
#include "store/trust/subnet_records.hpp"

namespace qel::daemon::pairhost {

// (intro label, machine id) a joiner announced.
using Intro = std::pair<std::string, std::string>;

// The peer's address goes to peer-addrs.json under its id, unless it has no transport.
void seed_peer_address(const net::endpoint::PeerAddr& peer, std::string_view peer_hex);
void seed_peer_address(const net::quic::Connection& conn, std::string_view peer_hex);

// The joiner's view of the responder: warns about live members of the subnet whose
// label is a reserved served name, then sets the responder's row address (or adds a
// row with lease 0 when it has none).
void note_responder_row(store::RosterStore& roster, std::string_view subnet, const net::endpoint::PeerAddr& peer,
                        std::uint64_t now_secs);

// This node's own row in every subnet of the list: machine label and id, no address,
// last_seen now, the node's epoch counter as lease.
void record_own_rows(store::RosterStore& roster, const store::SubnetStore& subnets, std::string_view own_hex,
                     std::uint64_t now_secs);

// Records the mode the responder's Seed frame declared and captures it in the access
// store when nothing is captured yet; a capture that differs raises an advisory.
void apply_subnet_declaration(std::string_view subnet, std::optional<store::Mode> declared, std::string_view own_hex);

// The responder's record of a joined node: a row with lease 0 (so an existing row of
// the pair stays), warning when the label is a reserved served name.
store::UpsertOutcome record_joined_member(store::RosterStore& roster, std::string_view subnet,
                                          std::string_view node_hex, const std::optional<Intro>& intro,
                                          const net::endpoint::PeerAddr& peer, std::uint64_t now_secs);

// The advisory text of a declared mode that differs from the captured one.
std::string mode_advisory(std::string_view subnet, store::Mode declared, store::Mode captured);

}  // namespace qel::daemon::pairhost
