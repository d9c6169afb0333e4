// A client's Initial packet, as any host on the path can write one: the Initial keys
// come from the connection id it is sent to, so no key of the client's is needed. Each
// has a packet number of its own, so the node reads it as new, and it is padded to the
// 1,200 bytes a client's Initial datagram must fill.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace qel::test {

// What an Initial's header names: the connection ids and the token.
struct InitialHeader {
  std::vector<std::uint8_t> dcid, scid, token;
};

// The header of the first packet of `datagram` when it is a QUIC v1 Initial.
std::optional<InitialHeader> read_initial(const std::uint8_t* datagram, std::size_t len);

// A 1,200-byte datagram holding one Initial of `h`'s ids and token, numbered `pn`,
// whose frames are `frames` (the rest padding); empty when the keys cannot be made or
// the frames do not fit.
std::vector<std::uint8_t> initial_packet(const InitialHeader& h, std::uint32_t pn,
                                         const std::vector<std::uint8_t>& frames);
// One that says nothing but PING.
inline std::vector<std::uint8_t> initial_ping(const InitialHeader& h, std::uint32_t pn) {
  return initial_packet(h, pn, {0x01});
}
// A CRYPTO frame: `bytes` of the handshake at `offset`.
std::vector<std::uint8_t> crypto_frame(std::uint64_t offset, const std::vector<std::uint8_t>& bytes);

}  // namespace qel::test
