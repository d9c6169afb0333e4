// Fuzzes the multicast DNS reader with what any host on the network may send: any bytes
// either fail with a text or read as a message whose node records can be looked at and
// whose encoding (when it fits) reads back and encodes to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "fuzz/fuzz_target.hpp"
#include "wire/mdns/dns_message.hpp"
#include "wire/mdns/node_records.hpp"

namespace qel::fuzz::mdns_message_target {

QEL_FUZZ_TARGET(mdns_message) {
  using namespace qel::wire::mdns;
  auto m = decode(std::span<const std::uint8_t>(data, size));
  if (!m) {
    if (m.error().text.empty()) std::abort();
    return 0;
  }
  for (const auto& s : sightings(*m))
    if (s.addrs.size() > kMaxAddrsPerNode) std::abort();
  (void)asked(*m);
  // Written out uncompressed, a message may grow past the size limit: then it is refused.
  auto bytes = encode(*m);
  if (!bytes) return 0;
  auto again = decode(*bytes);
  if (!again) std::abort();
  auto twice = encode(*again);
  if (!twice || *twice != *bytes) std::abort();
  return 0;
}

}  // namespace qel::fuzz::mdns_message_target
