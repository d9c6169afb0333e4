// The records of an owner's shell instances: info.json (`ShellInfo`) and the last
// launch (`shell.launch.json`, `ShellLaunch`, with the older plain `shell.pid`) in
// vunery/<owner>/shells/<shell>, and the operations that list, find, create, alias,
// remove, launch-stamp and judge the liveness of those shells.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/io_error.hpp"
#include "platform/proc/proc.hpp"
#include "platform/result.hpp"
#include "proto/json.hpp"

namespace qel::proto::json {
template <class T>
struct RecordDef;
}  // namespace qel::proto::json

namespace qel::store {

struct ShellInfo {
  std::string type = "Shell";
  std::string owner;
  std::string adapter_name;
  std::string status = "offline";
  std::optional<std::string> alias;

  bool operator==(const ShellInfo&) const = default;
  static const proto::json::RecordDef<ShellInfo>& json_def();
};

struct ShellLaunch {
  std::optional<std::uint32_t> pid;             // 0: cleared
  std::optional<std::uint64_t> pid_started_at;  // creation time of pid (file-time units)
  std::uint64_t launched_ms = 0;

  bool operator==(const ShellLaunch&) const = default;
  static const proto::json::RecordDef<ShellLaunch>& json_def();
};

qel::Result<ShellInfo, proto::json::Error> parse_shell_info(std::string_view text);
std::string shell_info_text(const ShellInfo& r);
qel::Result<ShellLaunch, proto::json::Error> parse_shell_launch(std::string_view text);
std::string shell_launch_text(const ShellLaunch& r);

}  // namespace qel::store

namespace qel::store::shellinfo {

using Path = std::filesystem::path;
using platform::IoError;

inline constexpr std::string_view kOnline = "online";
inline constexpr std::string_view kOffline = "offline";

struct ShellError {
  struct AliasInUse {
    std::string alias;
  };
  struct NoMatch {
    std::string reference;
  };
  struct Io {
    IoError error;
  };
  std::variant<AliasInUse, NoMatch, Io> v;

  std::string text() const;
  // "NotFound(\"x\")" or "Io(...)": the debug rendering some callers print.
  std::string debug() const;
};

// A recorded launch: the pid and, when it was read at launch, its creation time.
struct LaunchPid {
  std::uint32_t pid = 0;
  std::optional<platform::proc::FileTime> started_at;
  bool operator==(const LaunchPid&) const = default;
};

Path info_path(const Path& dir);
Path launch_path(const Path& dir);
Path pid_file_path(const Path& dir);

std::optional<ShellInfo> read_info(const Path& dir);
// Creates the directory and its ancestors, then replaces info.json.
qel::Result<void, IoError> write_info(const Path& dir, const ShellInfo& info);
std::optional<ShellLaunch> read_launch(const Path& dir);
qel::Result<void, IoError> record_launch(const Path& dir, std::uint32_t pid, std::uint64_t launched_ms);
qel::Result<void, IoError> clear_launch_pid(const Path& dir);
std::optional<LaunchPid> launch_pid(const Path& dir);

// A pid is recorded and no longer names the launched process.
bool pid_is_stale(const Path& dir);
bool is_online(const Path& dir, const ShellInfo& info);
std::string effective_status(const Path& dir, const ShellInfo& info);

// (shell name, record) of base/owner/shells, sorted by name byte-wise.
std::vector<std::pair<std::string, ShellInfo>> list_shells(const Path& base, std::string_view owner);
std::optional<std::pair<std::string, ShellInfo>> find_shell(const Path& base, std::string_view owner,
                                                            std::string_view reference);
std::string next_shell_name(const Path& base, std::string_view owner, std::string_view adapter_name);
qel::Result<std::string, ShellError> create_shell(const Path& base, std::string_view owner,
                                                    std::string_view adapter_name,
                                                    std::optional<std::string> alias);
qel::Result<std::string, ShellError> set_alias(const Path& base, std::string_view owner,
                                                 std::string_view reference, std::string alias);
qel::Result<std::string, ShellError> remove_shell(const Path& base, std::string_view owner,
                                                    std::string_view reference);

}  // namespace qel::store::shellinfo
