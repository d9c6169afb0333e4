// Fuzzes the pairing frame decoder: any bytes either fail with a protocol error or
// decode to a frame whose encoding decodes again and encodes to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "fuzz/fuzz_target.hpp"
#include "net/pairing/wire.hpp"

namespace qel::fuzz::pair_frame_target {

QEL_FUZZ_TARGET(pair_frame) {
  using namespace qel::net::pairing_wire;
  auto f = decode_pairing_frame(std::span<const std::uint8_t>(data, size));
  if (!f) {
    if (f.error().kind != PairingError::Kind::Protocol || f.error().text.empty()) std::abort();
    return 0;
  }
  auto bytes = encode(*f);
  auto again = decode_pairing_frame(bytes);
  if (!again || encode(*again) != bytes) std::abort();
  return 0;
}

}  // namespace qel::fuzz::pair_frame_target
