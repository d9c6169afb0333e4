// Fuzzes the readers of the small files and query outputs the daemon reads: the peer
// pump's health snapshot, the firewall query's rule evidence and an update set's
// provenance and documentation records, and the signed release records (envelope,
// metadata of a single release and of an update set, the trusted-keys file). Whatever reads writes back and reads again to
// the same record; a failure always has a text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz/fuzz_target.hpp"
#include "wire/codec/codec_util.hpp"
#include "wire/files/daemon_records.hpp"
#include "wire/files/firewall_evidence.hpp"
#include "wire/files/release_records.hpp"
#include "wire/mesh/update_records.hpp"

namespace qel::fuzz::file_records_target {

using namespace qel::wire;

template <class R, class Write, class Read>
void round_trip(const R& r, Write write, Read read) {
  if (!r) {
    if (r.error().message.empty()) std::abort();
    return;
  }
  auto again = read(write(*r));
  if (!again || !(*again == *r)) std::abort();
}

QEL_FUZZ_TARGET(file_records) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto health = read_pump_health(text);
  round_trip(health, write_pump_health, read_pump_health);
  if (health) {
    // Sets come back ordered and without repeats, whatever the file held.
    for (const auto* set : {&health->connected, &health->targets, &health->node_offline})
      for (std::size_t i = 1; i < set->size(); ++i)
        if (!((*set)[i - 1] < (*set)[i])) std::abort();
  }

  round_trip(firewall_evidence::Snapshot::read(text), firewall_evidence::write_snapshot,
             firewall_evidence::Snapshot::read);
  auto decoded = firewall_evidence::decode_query_output(text);
  if (!decoded && decoded.error().empty()) std::abort();

  auto prov = UpdateSetProvenance::read_optional(text);
  if (!prov && prov.error().message.empty()) std::abort();
  if (prov && *prov) {
    auto again = UpdateSetProvenance::read_optional(write_provenance(**prov));
    if (!again || !(*again == *prov)) std::abort();
  }
  auto docs = UpdateDocsMetadata::read_optional(text);
  if (!docs && docs.error().message.empty()) std::abort();
  if (docs && *docs) {
    auto again = UpdateDocsMetadata::read_optional(write_docs_metadata(**docs));
    if (!again || !(*again == *docs)) std::abort();
  }

  // The envelope keeps the signed text byte for byte through its written form.
  auto signed_release = SignedRelease::from_json(text);
  round_trip(signed_release, [](const SignedRelease& r) { return r.to_pretty_json(); }, SignedRelease::from_json);
  auto compact = [](const auto& r) { return qel::proto::json::to_compact(qel::wire::write_msg(r)); };
  round_trip(ReleaseMetadata::from_json(text), compact, ReleaseMetadata::from_json);
  round_trip(UpdateSetMetadata::from_json(text), compact, UpdateSetMetadata::from_json);
  round_trip(ReleaseKeysFile::from_json(text), compact, ReleaseKeysFile::from_json);
  return 0;
}

}  // namespace qel::fuzz::file_records_target
