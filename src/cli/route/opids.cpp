#include "cli/route/opids.hpp"

#include <algorithm>

#include "platform/fs.hpp"
#include "platform/result.hpp"
#include "proto/oneline.hpp"
#include "proto/text.hpp"
#include "store/home/util.hpp"

namespace qel::cli::opids {

namespace {

std::uint64_t read_counter(const std::filesystem::path& path) {
  auto raw = platform::fs::read_state_file(path);
  if (!raw || !proto::text::is_valid_utf8(*raw)) return 0;
  if (auto v = store::parse_u64_decimal(proto::text::trim(*raw))) return *v;
  std::string reason;
  if (!raw->empty() && std::all_of(raw->begin(), raw->end(), [](char c) { return c == '\0'; })) {
    reason = "NUL husk (" + std::to_string(raw->size()) +
             " zero bytes) — a hard reset landed inside this file's rename-to-flush window";
  } else {
    reason = "unparsable contents";
  }
  proto::oneline::emit("EPOCH_DEGRADE:" + path.string() + ": " + reason +
                       " — counter reads 0 until the fleet-lease fast-forward repairs it (KNOWN-HAZARDS 7.60) "
                       "[REQ-ROSTER-SELF-LEASE-HEAL]");
  return 0;
}

}  // namespace

qel::Result<CounterId, platform::IoError> draw_counter_id(const std::filesystem::path& identity_dir,
                                                            std::string_view own_node_hex) {
  auto path = identity_dir / counter_file_name;
  std::uint64_t current = read_counter(path);
  if (current == UINT64_MAX) {
    return std::unexpected(platform::io_error(platform::IoKind::InvalidData, "the counter cannot be advanced past " +
                                                                                 std::to_string(current)));
  }
  std::uint64_t next = current + 1;
  if (auto r = platform::fs::create_dirs(identity_dir); !r) return std::unexpected(r.error());
  if (auto w = store::write_file_atomic_durable(path, std::to_string(next)); !w) return std::unexpected(w.error());
  return CounterId{std::string(own_node_hex) + ":cli:" + std::to_string(next), next};
}

std::string fork_id(std::uint64_t now_ms) { return "fork-" + std::to_string(now_ms); }
std::string redeem_id(std::uint64_t now_ms) { return "redeem-" + std::to_string(now_ms); }

}  // namespace qel::cli::opids
