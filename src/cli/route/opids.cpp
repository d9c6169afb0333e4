#include "cli/route/opids.hpp"

#include "platform/fs/fs.hpp"
#include "platform/result.hpp"
#include "store/trust/epoch.hpp"

namespace qel::cli::opids {

qel::Result<CounterId, platform::IoError> draw_counter_id(const std::filesystem::path& identity_dir,
                                                            std::string_view own_node_hex) {
  // The same counter rules as the node epoch, on a file of its own: concurrent sends each
  // draw their own number.
  store::epoch::EpochCounter counter{identity_dir / counter_file_name, 0};
  QEL_TRY(next, store::epoch::next(counter));
  return CounterId{std::string(own_node_hex) + ":cli:" + std::to_string(next), next};
}

std::string fork_id(std::uint64_t now_ms) { return "fork-" + std::to_string(now_ms); }
std::string redeem_id(std::uint64_t now_ms) { return "redeem-" + std::to_string(now_ms); }

}  // namespace qel::cli::opids
