// The seal feed: a peer's seals and seal-authenticator enrollments merged into this
// node's trust stores, so that `qel api seal verify` here can check a seal minted there.
// A record is taken only from a peer that the roster lists in the record's subnet, and
// only for a subnet this node holds; nothing already stored is ever replaced.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "brain/dispatch/outcome.hpp"
#include "brain/feeds/registry_host.hpp"
#include "client/brain_client.hpp"
#include "platform/result.hpp"
#include "store/trust/enrollments.hpp"
#include "store/trust/seals.hpp"
#include "wire/mesh/seal_push.hpp"

namespace qel::brain::dispatch {
struct StreamCall;
}

namespace qel::brain::feeds {

// Merging a peer's enrollment: the first stored record of the same node and subnet
// settles it (identical or in conflict, the stored one stays); otherwise it is added.
enum class EnrollMerge : std::uint8_t { Added, Identical, Conflict };
EnrollMerge merge_enrollment(store::EnrollStore& store, const store::EnrollmentRecord& rec);

struct SealMerge {
  std::size_t applied = 0;
  std::size_t dropped = 0;
  bool new_seal = false;
  bool new_enrollment = false;
};

// Judges each record from `peer` against the stores in memory (a peer speaks for a
// subnet when `peers` lists it there); the caller saves.
SealMerge merge_seal_records(const std::vector<wire::SealWireRecord>& records, std::string_view peer,
                             const MembershipView& peers, store::SealStore& seals, store::EnrollStore& enrollments);

// Applies the records under the seal writers' lock: loads both stores, merges, saves
// what changed. A store that cannot be read for update or saved fails the batch.
qel::Result<SealMerge, std::string> apply_seal_batch(const std::vector<wire::SealWireRecord>& records,
                                                     std::string_view peer, const MembershipView& peers);

// Serves one seal stream to its end: "seal feed: {} applied, {} dropped".
qel::Result<std::string, std::string> feed_seal(client::BrokerClient& b, std::uint64_t stream_id, std::string_view peer);

WorkerOutcome seal_stream(dispatch::StreamCall& call);

}  // namespace qel::brain::feeds
