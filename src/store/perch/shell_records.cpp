#include "store/perch/shell_records.hpp"

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/fs/fs.hpp"
#include "platform/result.hpp"
#include "platform/utf8.hpp"
#include "proto/json_codec.hpp"
#include "proto/text.hpp"
#include "store/perch/perch.hpp"
#include "store/perch/removal.hpp"
#include "store/util/util.hpp"

namespace qel::store {

using proto::json::field;
using proto::json::Read;
using proto::json::RecordDef;
using proto::json::Write;

const RecordDef<ShellInfo>& ShellInfo::json_def() {
  static const RecordDef<ShellInfo> d{"ShellInfo",
                                      {field("type", &ShellInfo::type), field("owner", &ShellInfo::owner),
                                       field("adapter_name", &ShellInfo::adapter_name),
                                       field("status", &ShellInfo::status),
                                       field("alias", &ShellInfo::alias, Read::OptionalDefaultNone, Write::SkipNone)}};
  return d;
}

const RecordDef<ShellLaunch>& ShellLaunch::json_def() {
  static const RecordDef<ShellLaunch> d{
      "ShellLaunch",
      {field("pid", &ShellLaunch::pid, Read::Optional, Write::SkipNone),
       field("pid_started_at", &ShellLaunch::pid_started_at, Read::Optional, Write::SkipNone),
       field("launched_ms", &ShellLaunch::launched_ms)}};
  return d;
}

qel::Result<ShellInfo, proto::json::Error> parse_shell_info(std::string_view text) {
  return proto::store_json::parse_record<ShellInfo>(text);
}
std::string shell_info_text(const ShellInfo& r) { return proto::store_json::to_pretty(r); }
qel::Result<ShellLaunch, proto::json::Error> parse_shell_launch(std::string_view text) {
  return proto::store_json::parse_record<ShellLaunch>(text);
}
std::string shell_launch_text(const ShellLaunch& r) { return proto::store_json::to_pretty(r); }

}  // namespace qel::store

namespace qel::store::shellinfo {

namespace pfs = platform::fs;
namespace proc = platform::proc;

std::string ShellError::text() const {
  if (auto* a = std::get_if<AliasInUse>(&v)) return "alias already in use: " + a->alias;
  if (auto* n = std::get_if<NoMatch>(&v)) return "no shell instance matches: " + n->reference;
  return "io: " + std::get<Io>(v).error.text;
}

std::string ShellError::debug() const {
  if (auto* a = std::get_if<AliasInUse>(&v)) return "AliasInUse(\"" + a->alias + "\")";
  if (auto* n = std::get_if<NoMatch>(&v)) return "NotFound(\"" + n->reference + "\")";
  auto& e = std::get<Io>(v).error;
  return "Io(" + e.text + ")";
}

Path info_path(const Path& dir) { return dir / "info.json"; }
Path launch_path(const Path& dir) { return dir / "shell.launch.json"; }
Path pid_file_path(const Path& dir) { return dir / "shell.pid"; }

std::optional<ShellInfo> read_info(const Path& dir) {
  auto text = store::read_state(info_path(dir));
  if (!text) return std::nullopt;
  auto rec = parse_shell_info(*text);
  if (!rec || rec->type != "Shell") return std::nullopt;
  return std::move(*rec);
}

qel::Result<void, IoError> write_info(const Path& dir, const ShellInfo& info) {
  if (auto r = pfs::create_dirs(dir); !r) return std::unexpected(r.error());
  return save_state(info_path(dir), shell_info_text(info), false);
}

std::optional<ShellLaunch> read_launch(const Path& dir) {
  auto text = store::read_state(launch_path(dir));
  if (!text) return std::nullopt;
  auto rec = parse_shell_launch(*text);
  if (!rec) return std::nullopt;
  return std::move(*rec);
}

qel::Result<void, IoError> record_launch(const Path& dir, std::uint32_t pid, std::uint64_t launched_ms) {
  ShellLaunch rec;
  rec.pid = pid;
  if (pid != 0) rec.pid_started_at = proc::creation_time(pid);
  rec.launched_ms = launched_ms;
  if (auto r = save_state(launch_path(dir), shell_launch_text(rec), false); !r) return r;
  (void)save_state(pid_file_path(dir), std::to_string(pid), false);
  return {};
}

qel::Result<void, IoError> clear_launch_pid(const Path& dir) {
  ShellLaunch rec = read_launch(dir).value_or(ShellLaunch{});
  rec.pid = 0;
  rec.pid_started_at.reset();
  if (auto r = save_state(launch_path(dir), shell_launch_text(rec), false); !r) return r;
  auto rm = pfs::remove_file(pid_file_path(dir));
  if (!rm && !rm.error().is(platform::IoKind::NotFound)) return std::unexpected(rm.error());
  return {};
}

namespace {

std::optional<LaunchPid> from_record(const ShellLaunch& rec) {
  if (!rec.pid) return std::nullopt;
  LaunchPid out{*rec.pid, rec.pid_started_at};
  if (out.pid == 0) out.started_at.reset();
  return out;
}

std::optional<std::uint32_t> parse_u32(std::string_view text) {
  auto v = parse_u64_decimal(text);
  if (!v || *v > 0xffffffffull) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

}  // namespace

std::optional<LaunchPid> launch_pid(const Path& dir) {
  if (auto rec = read_launch(dir))
    if (auto p = from_record(*rec)) return p;
  auto text = store::read_state(pid_file_path(dir));
  auto again = read_launch(dir);
  if (again)
    if (auto p = from_record(*again)) return p;
  if (!text) return std::nullopt;
  auto pid = parse_u32(proto::text::trim(*text));
  if (!pid) return std::nullopt;
  LaunchPid out{*pid, again ? again->pid_started_at : std::nullopt};
  return out;
}

bool pid_is_stale(const Path& dir) {
  auto lp = launch_pid(dir);
  if (!lp || lp->pid == 0) return false;
  return !proc::recorded_process_runs(lp->pid, lp->started_at);
}

bool is_online(const Path& dir, const ShellInfo& info) { return info.status == kOnline && !pid_is_stale(dir); }

std::string effective_status(const Path& dir, const ShellInfo& info) {
  if (info.status == kOnline && pid_is_stale(dir)) return std::string(kOffline);
  return info.status;
}

namespace {

Path shells_root(const Path& base, std::string_view owner) { return base / std::string(owner) / "shells"; }

std::vector<std::string> sorted_dir_names(const Path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return names;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (!pfs::is_real_dir(it->path())) continue;
    auto name = it->path().filename().string();
    if (!platform::utf8::is_valid_utf8(name)) continue;  // such a name cannot be a reference
    names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

std::vector<std::pair<std::string, ShellInfo>> list_shells(const Path& base, std::string_view owner) {
  std::vector<std::pair<std::string, ShellInfo>> out;
  auto root = shells_root(base, owner);
  for (auto& name : sorted_dir_names(root)) {
    if (auto info = read_info(root / name)) out.emplace_back(name, std::move(*info));
  }
  return out;
}

std::optional<std::pair<std::string, ShellInfo>> find_shell(const Path& base, std::string_view owner,
                                                            std::string_view reference) {
  if (perch::is_safe_adapter_name(reference)) {
    if (auto info = read_info(perch::shell_dir(base, owner, reference)))
      return std::pair{std::string(reference), std::move(*info)};
  }
  for (auto& [name, info] : list_shells(base, owner)) {
    if (info.alias && *info.alias == reference) return std::pair{name, info};
  }
  return std::nullopt;
}

std::string next_shell_name(const Path& base, std::string_view owner, std::string_view adapter_name) {
  std::string prefix(adapter_name.substr(0, adapter_name.find(':')));
  std::vector<std::uint32_t> taken;
  for (auto& name : sorted_dir_names(shells_root(base, owner))) {
    if (name.size() <= prefix.size() + 1 || name.compare(0, prefix.size(), prefix) != 0 || name[prefix.size()] != '-')
      continue;
    std::string_view digits = std::string_view(name).substr(prefix.size() + 1);
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    if (auto n = parse_u32(digits)) taken.push_back(*n);
  }
  std::sort(taken.begin(), taken.end());
  std::uint64_t next = 0;
  for (auto n : taken) {
    if (n == next) ++next;
    else if (n > next) break;
  }
  return prefix + "-" + std::to_string(next);
}

qel::Result<std::string, ShellError> create_shell(const Path& base, std::string_view owner,
                                                    std::string_view adapter_name,
                                                    std::optional<std::string> alias) {
  if (alias && find_shell(base, owner, *alias)) return std::unexpected(ShellError{ShellError::AliasInUse{*alias}});
  auto name = next_shell_name(base, owner, adapter_name);
  ShellInfo info;
  info.owner = std::string(owner);
  info.adapter_name = std::string(adapter_name);
  info.alias = std::move(alias);
  if (auto w = write_info(perch::shell_dir(base, owner, name), info); !w)
    return std::unexpected(ShellError{ShellError::Io{w.error()}});
  return name;
}

qel::Result<std::string, ShellError> set_alias(const Path& base, std::string_view owner,
                                                 std::string_view reference, std::string alias) {
  auto found = find_shell(base, owner, reference);
  if (!found) return std::unexpected(ShellError{ShellError::NoMatch{std::string(reference)}});
  auto& [name, info] = *found;
  if ((!info.alias || *info.alias != alias) && find_shell(base, owner, alias))
    return std::unexpected(ShellError{ShellError::AliasInUse{alias}});
  info.alias = std::move(alias);
  if (auto w = write_info(perch::shell_dir(base, owner, name), info); !w)
    return std::unexpected(ShellError{ShellError::Io{w.error()}});
  return name;
}

qel::Result<std::string, ShellError> remove_shell(const Path& base, std::string_view owner,
                                                    std::string_view reference) {
  auto found = find_shell(base, owner, reference);
  if (!found) return std::unexpected(ShellError{ShellError::NoMatch{std::string(reference)}});
  // Moved out of the shells first, then removed: the process that ends the shell's
  // session (the broker recording how it ended) may still be writing into it, and a file
  // it added while the tree was being removed would leave the removal half done.
  if (auto ec = perch::remove_aside(perch::shell_dir(base, owner, found->first)))
    return std::unexpected(ShellError{ShellError::Io{platform::from_errno(ec.value())}});
  return found->first;
}

}  // namespace qel::store::shellinfo
