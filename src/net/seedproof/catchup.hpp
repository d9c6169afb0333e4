// The payloads of the roster and seed catch-up that follows a successful seed proof:
// roster rows and tombstones, and the newer seeds handed to a peer one rotation
// behind. Integers are big-endian, texts and blobs a u32 length and their bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/seedproof/proof_types.hpp"

namespace qel::net::seedproofx {

// The prefix that marks a handed-over admin seed.
inline constexpr std::string_view kAdminPrefix = "admin:";

// The node's subnets by name; of two entries with one name the later wins.
using SubnetIndex = std::map<std::string, const SubnetSeed*, std::less<>>;
SubnetIndex index_subnets(const std::vector<SubnetSeed>& subnets);

// One handed-over seed: a subnet's current seed under its name, or its admin seed
// under "admin:" and the name. The seed is overwritten with zeros when destroyed.
struct HandoverEntry {
  std::string name;
  std::vector<std::uint8_t> seed;
  std::uint64_t epoch = 0;

  ~HandoverEntry();
  bool operator==(const HandoverEntry&) const = default;
};
using SeedHandover = std::vector<HandoverEntry>;

// The members and tombstones; the readmissions are not written.
std::vector<std::uint8_t> encode_roster(const RosterPayload& payload);
// The readmissions' frame, sent after the seed hand-over to a peer that sent one: as
// many of `back`, in order, as fit `limit` bytes.
std::vector<std::uint8_t> encode_readmissions(const std::vector<store::Readmission>& back, std::size_t limit);
std::optional<std::vector<store::Readmission>> decode_readmissions(std::span<const std::uint8_t> bytes);
// The removals' frame, sent after the readmissions' to a peer that answered those: the
// seed epoch each tombstone of `stones` was made under, for those where it is known,
// with the tombstone's node, subnet and stamp, as many as fit `limit` bytes.
std::vector<std::uint8_t> encode_removals(const std::vector<store::Tombstone>& stones, std::size_t limit);
std::optional<std::vector<store::Tombstone>> decode_removals(std::span<const std::uint8_t> bytes);
// The lifted removals' frame, sent after the removals' to a peer that answered those:
// for each of `back` that names the removal it lifted with its epoch, that removal, in
// the removals' frame's form (decode_removals reads it).
std::vector<std::uint8_t> encode_lifted(const std::vector<store::Readmission>& back, std::size_t limit);
// None when anything is malformed: nothing of such a payload is used.
std::optional<RosterPayload> decode_roster(std::span<const std::uint8_t> bytes);
// A payload whose encoding fits `limit` bytes: the whole one when it fits, otherwise
// `own_hex`'s rows, the tombstones, then the other rows most recently seen, as many as
// fit, in the payload's order; never the readmissions, which travel on their own. A
// peer refuses a frame above its limit whole, and a subnet of a few hundred nodes
// outgrows it.
RosterPayload fit_roster(RosterPayload payload, std::string_view own_hex, std::size_t limit);

// What an encoding spends on a row, and on all else (counts, other fields), so that
// another frame that carries roster rows is fitted the same way.
struct RowCosts {
  std::size_t fixed = 0;
  std::function<std::size_t(const store::RosterEntry&)> member;
  std::function<std::size_t(const store::Tombstone&)> stone;
};
RosterPayload fit_roster(RosterPayload payload, std::string_view own_hex, std::size_t limit, const RowCosts& costs);
// What encode_roster spends: the costs the three-argument fit_roster uses.
RowCosts roster_row_costs();

// The answer to a peer whose own offer was `shown`: this node's own rows, then the rows
// the peer did not show or showed at a lower lease and the tombstones it did not show,
// fitted as above. A peer whose roster fitted its frame showed all it holds, so the
// answer is what it lacks, the newest first; a newcomer that holds only what its join
// brought learns the older rows this way instead of the newest ones again.
RosterPayload fit_reply(RosterPayload payload, const RosterPayload& shown, std::string_view own_hex,
                        std::size_t limit);

// For each name found in `index`, in order: its current seed and epoch, then its admin
// seed at the same epoch when it has one and `admin_allowed` says the peer holds admin
// in that subnet (an empty callable allows none).
SeedHandover build_handover(const std::vector<std::string>& previous_only, const SubnetIndex& index,
                            const std::function<bool(std::string_view subnet)>& admin_allowed);

std::vector<std::uint8_t> encode_handover(const SeedHandover& handover);
std::optional<SeedHandover> decode_handover(std::span<const std::uint8_t> bytes);

}  // namespace qel::net::seedproofx
