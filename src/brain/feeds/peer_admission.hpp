// What the brain does with each item a peer's feed brings, before anything is stored:
// the item is scoped to one of this node's subnets and its sender checked against that
// subnet's roster, and only then merged.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/db/notif_store.hpp"
#include "store/trust/enrollments.hpp"
#include "store/trust/seals.hpp"
#include "store/trust/subnet_records.hpp"
#include "wire/mesh/seal_push.hpp"

namespace qel::brain {

struct PeerBatch {
  const std::vector<std::string>& subnets;  // this node's
  const store::RosterStore& roster;
  std::string_view peer;  // the sending node's id
  store::SealStore* seals = nullptr;
  store::EnrollStore* enrollments = nullptr;
  store::notif_store::NotifStore* notifs = nullptr;
};

// Kind: 0 a seal admitted, 1 an enrollment admitted, 2 a subnet this node does not
// hold, 3 a sender that is no live member of it, 4 no subnet named. Comparison, for
// 0 and 1: 0 added, 1 an identical record was stored, 2 a different one is kept.
struct SealAdmission {
  std::uint8_t kind = 4;
  std::uint8_t comparison = 0;
  bool operator==(const SealAdmission&) const = default;
};
SealAdmission admit_seal_wire_record(const PeerBatch& batch, const wire::SealWireRecord& record);

// The store's merge result (0 inserted, 1 updated, 2 unchanged), 3 a subnet this node
// does not hold, 4 a sender that is no live member, 5 the merge failed ("notif join
// {id}: {error}" replaces what `last_error` held).
inline constexpr std::uint8_t kNotifOtherSubnet = 3, kNotifNotMember = 4, kNotifMergeFailed = 5;
std::uint8_t admit_peer_notif_row(const PeerBatch& batch, const store::NotifRow& row, std::string& last_error);

// A copy of the first flip `changed` accepts; the ones before it are consumed.
template <class Flip>
std::optional<Flip> next_changed_flip(std::span<const Flip>& flips, const std::function<bool(const Flip&)>& changed) {
  while (!flips.empty()) {
    const Flip& f = flips.front();
    flips = flips.subspan(1);
    if (changed(f)) return f;
  }
  return std::nullopt;
}

}  // namespace qel::brain
