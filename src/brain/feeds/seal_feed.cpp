#include "brain/feeds/seal_feed.hpp"

#include <mutex>
#include <variant>

#include "brain/dispatch/feed.hpp"
#include "brain/dispatch/serve.hpp"
#include "brain/feeds/peer_admission.hpp"
#include "client/brain_requests.hpp"

namespace qel::brain::feeds {

EnrollMerge merge_enrollment(store::EnrollStore& store, const store::EnrollmentRecord& rec) {
  for (const auto& have : store.records) {
    if (have.node != rec.node || have.subnet != rec.subnet) continue;
    const bool same =
        have.enrolled_at == rec.enrolled_at && have.pubkey_hex == rec.pubkey_hex && have.backend_kind == rec.backend_kind;
    return same ? EnrollMerge::Identical : EnrollMerge::Conflict;
  }
  store.records.push_back(rec);
  return EnrollMerge::Added;
}

SealMerge merge_seal_records(const std::vector<wire::SealWireRecord>& records, std::string_view peer,
                             const MembershipView& peers, store::SealStore& seals, store::EnrollStore& enrollments) {
  SealMerge m;
  const PeerBatch batch{peers.subnets, peers.roster, peer, &seals, &enrollments, nullptr};
  for (const auto& rec : records) {
    const auto a = admit_seal_wire_record(batch, rec);
    if (a.kind > 1) {
      ++m.dropped;
      continue;
    }
    ++m.applied;
    // A token already stored is never replaced, whatever the peer's copy says.
    if (a.comparison == 0) (a.kind == 0 ? m.new_seal : m.new_enrollment) = true;
  }
  return m;
}

qel::Result<SealMerge, std::string> apply_seal_batch(const std::vector<wire::SealWireRecord>& records,
                                                     std::string_view peer, const MembershipView& peers) {
  std::lock_guard lock(store::seal::writers_lock());
  // Read for update: a store file that is there but does not read is never replaced by
  // what a peer sent.
  auto seals = store::seal::load_store_for_update();
  if (!seals) return std::unexpected("seal store load: " + seals.error());
  auto enrollments = store::enroll::load_for_update();
  if (!enrollments) return std::unexpected("enroll store load: " + enrollments.error());
  auto m = merge_seal_records(records, peer, peers, *seals, *enrollments);
  if (m.new_seal)
    if (auto s = store::seal::save_store(*seals); !s) return std::unexpected("seal store save: " + s.error());
  if (m.new_enrollment)
    if (auto s = store::enroll::save(*enrollments); !s) return std::unexpected("enroll store save: " + s.error());
  return m;
}

qel::Result<std::string, std::string> feed_seal(client::BrokerClient& b, std::uint64_t stream_id, std::string_view peer) {
  const auto peers = load_membership_view();
  wire::ndjson::SealWireRecordDecoder lines;
  std::size_t applied = 0, dropped = 0;
  auto read = dispatch::read_stream(b, stream_id, [&](std::string& data) -> qel::Result<void, std::string> {
    auto records = lines.decode(data);
    if (records.empty()) return {};
    auto m = apply_seal_batch(records, peer, peers);
    if (!m) return std::unexpected(m.error());
    applied += m->applied;
    dropped += m->dropped;
    return {};
  });
  if (!read) return std::unexpected(read.error());
  return "seal feed: " + std::to_string(applied) + " applied, " + std::to_string(dropped) + " dropped";
}

WorkerOutcome seal_stream(dispatch::StreamCall& call) {
  auto r = feed_seal(call.conn, call.row.stream_id, call.row.remote_id_hex);
  if (!r) return Failed{r.error()};
  return Served{*r};
}

}  // namespace qel::brain::feeds
