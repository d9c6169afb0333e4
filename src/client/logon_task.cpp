#include "client/logon_task.hpp"

#include <cstdlib>
#include <system_error>

#include "platform/fs/fs.hpp"
#include "proto/text.hpp"

namespace qel::client::logon_task {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

// Enabled: a link (or copy) of the unit in one of the unit directory's *.wants folders.
bool enabled(const fs::path& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (!name.ends_with(".wants")) continue;
    if (exists_no_follow(it->path() / kUnitFile)) return true;
  }
  return false;
}

// The first ExecStart= line's command, trimmed; the key is matched exactly.
std::optional<std::string> exec_start(std::string_view unit) {
  constexpr std::string_view key = "ExecStart=";
  std::size_t i = 0;
  while (i <= unit.size()) {
    auto nl = unit.find('\n', i);
    if (nl == std::string_view::npos) nl = unit.size();
    std::string_view line = proto::text::trim(unit.substr(i, nl - i));
    if (line.starts_with(key)) return std::string(proto::text::trim(line.substr(key.size())));
    i = nl + 1;
  }
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> unit_dir() {
  if (auto x = env("XDG_CONFIG_HOME"); x && fs::path(*x).is_absolute()) return fs::path(*x) / "systemd" / "user";
  if (auto h = env("HOME")) return fs::path(*h) / ".config" / "systemd" / "user";
  return std::nullopt;
}

std::optional<std::string> status() {
  auto dir = unit_dir();
  if (!dir) return std::nullopt;
  return status_in(*dir);
}

std::optional<std::string> status_in(const fs::path& dir) {
  if (!exists_no_follow(dir / kUnitFile) || !enabled(dir)) return std::nullopt;
  std::string result = "at-logon task '" + std::string(kTaskName) + "' registered (auto-starts at logon)";
  auto text = platform::fs::read_state_file(dir / kUnitFile);
  if (!text) return result;
  auto action = exec_start(proto::text::to_valid_utf8(*text));
  if (action && is_stale_action(*action))
    result += "\n  WARNING stale at-logon action `" + *action +
              "` (bare `daemon run`, no `--detached`) — a legacy registration. Re-register via the current "
              "installer (or `qel node start`). Harmless (the daemon self-protects) but re-register to clear.";
  return result;
}

bool is_stale_action(std::string_view action) {
  std::string lower(action);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower.find("daemon run") != std::string::npos && lower.find("--detached") == std::string::npos &&
         lower.find("daemon start") == std::string::npos;
}

}  // namespace qel::client::logon_task
