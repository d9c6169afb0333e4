/*
 * Gates diagnostic lines: `line` asks `shown` on each call, and the flag set by `log_everything`,
 * never cleared here, overrides the setting.
 */
#include "proto/diag.hpp"

#include <atomic>

#include "platform/settings.hpp"
#include "proto/oneline.hpp"

namespace qel::proto::diag {

namespace {
std::atomic<bool> to_log{false};
}  // namespace

bool shown() { return to_log.load() || platform::settings::on(platform::settings::Key::Verbose); }

void line(std::string_view text) {
  if (shown()) oneline::emit(text);
}

void log_everything() { to_log.store(true); }

}  // namespace qel::proto::diag
