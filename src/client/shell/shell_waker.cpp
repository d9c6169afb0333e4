#include "client/shell/shell_waker.hpp"

#include <string>
#include <string_view>

#include "platform/fs/fs.hpp"
#include "platform/proc/proc.hpp"
#include "platform/proc/proctree.hpp"
#include "proto/oneline.hpp"
#include "proto/text.hpp"
#include "store/util/util.hpp"

namespace qel::client {

namespace shellboot {

namespace pfs = platform::fs;
namespace proc = platform::proc;

Path waker_pid_path(const Path& dir) { return dir / "waker.pid"; }
Path waker_gaveup_path(const Path& dir) { return dir / "waker.gaveup"; }

std::optional<WakerRecord> read_waker_record(const Path& dir) {
  auto text = pfs::read_file(waker_pid_path(dir));
  if (!text) return std::nullopt;
  std::string_view all(*text);
  auto nl = all.find('\n');
  auto first = proto::text::trim(all.substr(0, nl));
  auto pid = store::parse_u64_decimal(first);
  if (!pid || *pid > 0xffffffffull) return std::nullopt;
  WakerRecord rec{static_cast<std::uint32_t>(*pid), std::nullopt};
  if (nl != std::string_view::npos) {
    auto rest = all.substr(nl + 1);
    auto second = proto::text::trim(rest.substr(0, rest.find('\n')));
    rec.created = store::parse_u64_decimal(second);
  }
  return rec;
}

void write_waker_record(const Path& dir, std::uint32_t pid) {
  std::string content = std::to_string(pid);
  if (auto ct = proc::creation_time(pid)) content += "\n" + std::to_string(*ct);
  (void)pfs::write_file(waker_pid_path(dir), content);
}

void kill_recorded_waker(const Path& dir) {
  auto path = waker_pid_path(dir);
  auto rec = read_waker_record(dir);
  if (!rec) {
    if (pfs::exists_no_follow(path))
      proto::oneline::emit("WAKER_KILL_REFUSED_UNREADABLE:" + path.string() +
                           ": a waker record exists but no pid could be parsed from it — refusing the kill and "
                           "keeping the record");
    return;
  }
  if (rec->pid == 0) {
    (void)pfs::remove_file(path);
    return;
  }
  auto verdict = proc::pid_liveness(true, rec->pid, rec->created.has_value(), rec->created.value_or(0));
  std::string pid = std::to_string(rec->pid);
  if (verdict == 0) {
    shellhost::taskkill_tree(rec->pid);
    (void)pfs::remove_file(path);
  } else if (verdict == 1) {
    proto::oneline::emit("WAKER_KILL_REFUSED_GONE:" + path.string() + ": recorded waker pid=" + pid +
                         " is not the process we spawned (absent, or the pid was recycled) — retiring the record "
                         "and killing nothing");
    (void)pfs::remove_file(path);
  } else {
    proto::oneline::emit("WAKER_KILL_REFUSED_UNPROVEN:" + path.string() + ": recorded waker pid=" + pid +
                         " could not be identified — refusing the kill and keeping the record; the waker may still "
                         "be running");
  }
}

void clear_waker_gaveup(const Path& dir) { (void)pfs::remove_file(waker_gaveup_path(dir)); }

}  // namespace shellboot

namespace shellhost {
void taskkill_tree(std::uint32_t pid) {
  if (pid == 0) return;
  platform::proctree::kill_tree(pid);
}
}  // namespace shellhost

}  // namespace qel::client
