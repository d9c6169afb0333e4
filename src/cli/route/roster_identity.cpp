#include "cli/route/roster_identity.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <utility>

#include "cli/core/output.hpp"
#include "platform/proc.hpp"
#include "platform/settings.hpp"
#include "proto/text.hpp"
#include "store/home/info_json.hpp"
#include "store/home/perch.hpp"
#include "store/home/probe.hpp"

namespace qel::cli::roster {

namespace {

constexpr std::size_t max_ancestors = 40;

std::optional<std::string> env_present(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v || !proto::text::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

// A recorded pid counts when that process can be opened and, when the perch recorded
// the process's start, it is still the same process (not a recycled id).
bool still_recorded_process(std::uint32_t pid, const std::optional<std::uint64_t>& started_at) {
  if (!platform::proc::can_open(pid)) return false;
  if (!started_at) return true;
  auto created = platform::proc::creation_time(pid);
  return !created || *created == *started_at;
}

}  // namespace

std::vector<std::uint32_t> ancestor_pids() {
  std::vector<std::uint32_t> chain;
  std::uint32_t cur = static_cast<std::uint32_t>(::getpid());
  // Parent by parent: one stat read per step, not a scan of every process.
  while (chain.size() < max_ancestors) {
    auto up = platform::proc::parent_of(cur);
    if (!up) break;
    std::uint32_t parent = *up;
    if (parent == 0 || std::find(chain.begin(), chain.end(), parent) != chain.end()) break;
    chain.push_back(parent);
    cur = parent;
  }
  return chain;
}

std::optional<std::string> scan_perches() {
  auto ancestors = ancestor_pids();
  if (ancestors.empty()) return std::nullopt;
  const auto vunery = store::perch::vunery_dir();
  std::vector<std::pair<std::string, std::uint32_t>> candidates;
  for (const auto& name : store::perch::try_list_endpoint_names(vunery).value_or(std::vector<std::string>{})) {
    auto info = store::info_json::read(vunery / name);
    if (!info) continue;
    // Only a recorded process among the caller's ancestors can match, so only those are
    // looked up: the cost stays with the ancestry, not with the number of endpoints.
    auto is_ancestor = [&](std::uint32_t pid) {
      return std::find(ancestors.begin(), ancestors.end(), pid) != ancestors.end();
    };
    if (const std::uint32_t* pid = info->pid.number();
        pid && is_ancestor(*pid) && still_recorded_process(*pid, info->pid_started_at)) {
      candidates.emplace_back(info->id, *pid);
    }
    if (info->parent_pid && is_ancestor(*info->parent_pid) && platform::proc::can_open(*info->parent_pid)) {
      candidates.emplace_back(info->id, *info->parent_pid);
    }
  }
  for (std::uint32_t ancestor : ancestors) {
    std::vector<std::string> ids;
    for (const auto& [id, pid] : candidates) {
      if (pid == ancestor && std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    }
    if (ids.empty()) continue;
    if (ids.size() == 1) return ids.front();
    static std::once_flag warned;
    std::call_once(warned, [&] {
      std::string joined;
      for (std::size_t i = 0; i < ids.size(); ++i) joined += (i ? ", " : "") + ids[i];
      const std::string pid = std::to_string(ancestor);
      print_stderr("SELF_DETECT_AMBIGUOUS:" + pid + ": endpoints " + joined + " all record process " + pid +
                   " as their owner, so this session cannot tell which one it is and will not guess. Messages "
                   "carry the id you pass to --from. Bind each endpoint from its own session to make the sender "
                   "resolvable.\n");
    });
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> roster_identity() {
  auto probe = store::registry::probe_begin("roster.identity", "none");
  if (auto session = env_present("VUN_SESSION_ID")) {
    for (const auto& dir : store::perch::list_all_perch_dirs(store::perch::vunery_dir())) {
      auto info = store::info_json::read(dir);
      if (info && info->session_id == *session) {
        probe.end("outcome=resolved producer=session_match");
        return info->id;
      }
    }
  }
  if (auto agent = platform::settings::text(platform::settings::Key::AgentId)) {
    probe.end("outcome=resolved producer=agent_env");
    return agent;
  }
  if (auto endpoint = platform::settings::text(platform::settings::Key::EndpointId)) {
    if (store::info_json::read(store::perch::endpoint_dir(*endpoint))) {
      probe.end("outcome=resolved producer=endpoint_env");
      return endpoint;
    }
  }
  probe.line("producer=ancestry_started");
  auto found = scan_perches();
  probe.end(std::string("outcome=") + (found ? "resolved" : "not_found") + " producer=ancestry_returned");
  return found;
}

}  // namespace qel::cli::roster
