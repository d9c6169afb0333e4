/*
 * Decides whether each seal, enrollment or notice a peer sends may enter this node's stores, and
 * merges those that may. Both entry points run the same scope test before they merge, so a refused
 * item changes nothing stored. The batch carries the subnets, roster and stores they work on, and
 * the outcome goes back as a code.
 */
#include "brain/feeds/peer_admission.hpp"

#include <algorithm>
#include <variant>

#include "brain/feeds/seal_feed.hpp"

namespace qel::brain {

namespace {

// 0 when the sender may speak for the subnet, else the refusal's code.
std::uint8_t scope_code(const PeerBatch& batch, const std::optional<std::string>& subnet, std::uint8_t other_subnet,
                        std::uint8_t not_member) {
  // Tested first, so the roster is asked only about subnets this node holds.
  if (std::find(batch.subnets.begin(), batch.subnets.end(), *subnet) == batch.subnets.end()) return other_subnet;
  if (!batch.roster.member_index(*subnet, batch.peer)) return not_member;
  return 0;
}

std::uint8_t seal_comparison(store::SealInsertOutcome o) {
  switch (o) {
    case store::SealInsertOutcome::Inserted: return 0;
    case store::SealInsertOutcome::AlreadyPresent: return 1;
    default: return 2;
  }
}

}  // namespace

SealAdmission admit_seal_wire_record(const PeerBatch& batch, const wire::SealWireRecord& record) {
  if (const auto* s = std::get_if<wire::seal_wire::Seal>(&record.v)) {
    auto r = store::SealRecord::from_value(s->record);
    auto subnet = r ? r->minter_subnet() : std::nullopt;
    if (!subnet || subnet->empty()) return {4, 0};
    if (auto refused = scope_code(batch, subnet, 2, 3)) return {refused, 0};
    // Without a seal store the seal still counts as admitted and is reported as 0, though nothing
    // is stored.
    return {0, batch.seals ? seal_comparison(batch.seals->insert(*r)) : std::uint8_t{0}};
  }
  // Whatever is not a seal must be an enrollment: std::get throws on another alternative.
  const auto& e = std::get<wire::seal_wire::SealEnrollment>(record.v);
  auto r = store::EnrollmentRecord::from_value(e.record);
  if (!r || r->subnet.empty()) return {4, 0};
  if (auto refused = scope_code(batch, r->subnet, 2, 3)) return {refused, 0};
  if (!batch.enrollments) return {1, 0};
  return {1, static_cast<std::uint8_t>(feeds::merge_enrollment(*batch.enrollments, *r))};
}

std::uint8_t admit_peer_notif_row(const PeerBatch& batch, const store::NotifRow& row, std::string& last_error) {
  // A row that passes needs `batch.notifs` set, while the seal and enrollment stores may be null.
  if (auto refused = scope_code(batch, row.subnet, kNotifOtherSubnet, kNotifNotMember)) return refused;
  auto merged = store::notif_store::merge_remote(*batch.notifs, row);
  if (!merged) {
    last_error = "notif join " + row.notif_id + ": " + merged.error().text();
    return kNotifMergeFailed;
  }
  return static_cast<std::uint8_t>(*merged);
}

}  // namespace qel::brain
