#include "cli/route/opids.hpp"

#include "platform/fs/fs.hpp"
#include "platform/result.hpp"
#include "store/util/store_lock.hpp"
#include "store/trust/epoch.hpp"

namespace qel::cli::opids {

qel::Result<CounterId, platform::IoError> draw_counter_id(const std::filesystem::path& identity_dir,
                                                            std::string_view own_node_hex) {
  // The same counter rules as the node epoch, on a file of its own. Concurrent sends
  // read, add and write under one lock, or two of them would mint the same id.
  const auto path = identity_dir / counter_file_name;
  QEL_TRY(lock, store::lock_for_update(path));
  auto counter = store::epoch::read_at(path);
  QEL_TRY(next, store::epoch::next(counter));
  return CounterId{std::string(own_node_hex) + ":cli:" + std::to_string(next), next};
}

std::string fork_id(std::uint64_t now_ms) { return "fork-" + std::to_string(now_ms); }
std::string redeem_id(std::uint64_t now_ms) { return "redeem-" + std::to_string(now_ms); }

}  // namespace qel::cli::opids
