// Unpacking a downloaded archive (a tar file, compressed or not) into a directory of
// its own, refusing anything in it that reaches outside that directory. Adapter
// releases and the documentation bundle of a core release both come through here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/result.hpp"
#include "runtime/launch/bounded.hpp"

namespace qel::client::archive {

using Path = std::filesystem::path;

struct UnpackError {
  enum class Kind : std::uint8_t {
    Invoke,   // tar did not run to an exit: `text` is the invocation error
    Exit,     // tar exited non-zero: `code`, and its standard error trimmed in `text`
    Refused,  // a member, link or hard link reaches outside: `text` names it
  } kind = Kind::Exit;
  std::string text;
  std::optional<std::uint32_t> code;
};

// Lists the archive first and refuses an absolute member name or one with a ".."
// component; then unpacks into `dir` (which must exist) without taking owners or
// modes from the archive; then refuses a symbolic link whose target leaves `dir`, a
// hard link to a file outside it, and anything that is not a file, directory or link.
// `budget` bounds each tar run. On failure `dir` may hold part of the archive: the
// caller removes it, and nothing of it has moved anywhere else.
qel::Result<void, UnpackError> unpack(const Path& archive, const Path& dir, runtime::Budget budget);

}  // namespace qel::client::archive
