// Three small routines that the launch code, the service host and the release puller
// share: the order of a child's environment entries, the standard-error line writer
// and the refusal of a release pull whose peer says Done before any Offer.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "platform/io_error.hpp"
#include "platform/result.hpp"
#include "proto/envelope.hpp"

namespace qel::wire {

namespace launch {
// True when `a` orders strictly before `b`: both names are upper-cased with the full
// Unicode mapping (invalid UTF-8 counting as U+FFFD) and compared byte by byte, a
// shorter name first on a tie. Names equal under that order (Path, PATH) are neither
// before the other, so a stable sort keeps their list order.
bool env_name_less(std::string_view a, std::string_view b);
}  // namespace launch

using proto::with_trailing_newline;

namespace servicehost {
// Writes `text` (plus a line feed unless it ends with one) to `fd` in one write-all.
// The caller holds the standard-error lock. An fd that is not open drops the line and
// succeeds; a write that takes no bytes fails as WriteZero.
qel::Result<void, platform::IoError> write_stderr_line(int fd, std::string_view text);
}  // namespace servicehost

namespace selfupdate {
// The failure of a release pull whose peer sent `done` before any `offer`.
platform::IoError done_before_offer();
}  // namespace selfupdate

}  // namespace qel::wire
