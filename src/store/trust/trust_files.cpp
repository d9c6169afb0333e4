/*
 * Adds a UTF-8 check on top of read_state and creates the parent directory ahead of save_state,
 * handing on the error of whichever step fails first.
 */
#include "store/trust/trust_files.hpp"

#include "platform/fs/fs.hpp"
#include "store/util/util.hpp"

namespace qel::store::trust_files {

IoResult<std::string> read_utf8(const std::filesystem::path& path) {
  auto bytes = store::read_state(path);
  if (!bytes) return bytes;
  if (!platform::fs::is_utf8(*bytes))
    return std::unexpected(
        platform::io_error(platform::IoKind::InvalidData, "stream did not contain valid UTF-8"));
  return bytes;
}

IoResult<void> save(const std::filesystem::path& path, std::string_view bytes, bool durable) {
  // A bare file name has no parent path, so there is no directory to create.
  if (path.has_parent_path()) {
    auto made = platform::fs::create_dirs(path.parent_path());
    if (!made) return made;
  }
  return save_state(path, bytes, durable);
}

}  // namespace qel::store::trust_files
