#include "store/perch/worker_reap.hpp"

#include <optional>
#include <system_error>

#include "platform/decimal.hpp"
#include "store/db/spool.hpp"
#include "store/perch/info_json.hpp"
#include "store/perch/perch.hpp"

namespace qel::store::perch {

namespace fs = std::filesystem;

namespace {

// An orphan gets this long to come up before it counts as abandoned.
constexpr std::uint64_t kOrphanGraceSecs = 60;

}  // namespace

std::vector<std::string> reap_idle_workers_in(const fs::path& vunery, std::string_view owner, bool owner_live,
                                              std::uint64_t max_age_secs, std::uint64_t now_secs) {
  std::vector<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(endpoint_dir_in(vunery, owner) / "nested", ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code dir_ec;
    if (!it->is_directory(dir_ec)) continue;
    const auto info = info_json::read(it->path());
    if (!info || info->state != "worker") continue;
    std::error_code ready_ec;
    const bool ready = fs::exists(it->path() / "ready", ready_ec);
    std::optional<std::uint64_t> age;
    if (auto started = platform::parse_u64_decimal(info->started, platform::LeadingPlus::Allowed))
      age = now_secs > *started ? now_secs - *started : 0;
    const auto pending = spool::pending_count(it->path());
    const bool busy = pending && *pending != 0;
    const bool reap = (max_age_secs != 0 && age && *age > max_age_secs) || (owner_live && !ready && !busy) ||
                      (!owner_live && (!age || *age >= kOrphanGraceSecs));
    if (!reap) continue;
    std::error_code rm_ec;
    fs::remove_all(it->path(), rm_ec);
    if (!rm_ec) out.push_back(info->id);
  }
  return out;
}

std::vector<std::string> reap_idle_workers(std::string_view owner, bool owner_live, std::uint64_t max_age_secs,
                                           std::uint64_t now_secs) {
  return reap_idle_workers_in(vunery_dir(), owner, owner_live, max_age_secs, now_secs);
}

std::uint64_t worker_age_limit(std::uint64_t configured_secs) {
  if (configured_secs == 0) return 0;
  return configured_secs < 3600 ? 3600 : configured_secs;
}

}  // namespace qel::store::perch
