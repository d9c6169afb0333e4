#include "store/perch/worker_seq.hpp"

#include <limits>

#include "platform/fs/flock.hpp"
#include "platform/fs/fs.hpp"
#include "proto/addr.hpp"
#include "proto/text.hpp"
#include "store/perch/perch.hpp"
#include "store/util/util.hpp"

namespace qel::store::perch {

qel::Result<std::string, platform::IoError> next_worker_seq_in(const std::filesystem::path& vunery,
                                                               std::string_view parent) {
  // The parent names a directory: only an endpoint id may.
  if (auto ok = proto::identity::check_endpoint_id(parent); !ok)
    return std::unexpected(
        platform::io_error(platform::IoKind::InvalidInput, proto::identity::fmt_id_error(ok.error())));
  const auto dir = vunery / std::string(parent) / "nested";
  QEL_TRY_VOID(platform::fs::create_dirs(dir));
  QEL_TRY(lock, platform::FileLock::acquire(dir / ".wseq.lock", platform::FileLock::Mode::Exclusive));
  std::uint64_t n = 1;
  if (auto text = store::read_state(dir / ".wseq"))
    if (auto v = parse_u64_decimal(proto::text::trim(*text)))
      n = *v == std::numeric_limits<std::uint64_t>::max() ? *v : *v + 1;
  QEL_TRY_VOID(save_state(dir / ".wseq", std::to_string(n), true));
  return std::string(parent) + "-w" + std::to_string(n);
}

qel::Result<std::string, platform::IoError> next_worker_seq(std::string_view parent) {
  return next_worker_seq_in(vunery_dir(), parent);
}

}  // namespace qel::store::perch
