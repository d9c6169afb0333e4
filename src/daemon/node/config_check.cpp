#include "daemon/node/config_check.hpp"

#include "client/daemon_config.hpp"
#include "platform/fs/fs.hpp"
#include "platform/result.hpp"
#include "wire/files/daemon_config.hpp"

namespace qel::daemon::config_check {

std::optional<std::string> config_fault_at(const std::filesystem::path& path) {
  auto text = platform::fs::read_state_file(path);
  if (!text) {
    if (text.error().is(platform::IoKind::NotFound)) return std::nullopt;
    if (platform::fs::is_too_large(text.error())) return text.error().text;
    return path.string() + " cannot be read: " + text.error().text;
  }
  if (!platform::fs::is_utf8(*text)) return path.string() + " is not UTF-8 text";
  auto parsed = client::daemon_config::read_file(*text);
  if (!parsed) return path.string() + " does not parse: " + parsed.error().text();
  return std::nullopt;
}

std::optional<std::string> config_fault() { return config_fault_at(client::daemon_config::path()); }

}  // namespace qel::daemon::config_check
