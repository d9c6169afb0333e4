// Bringing endpoints into service: the new endpoint's skeleton record and home subnet,
// the session driver shared by start, resume and go, and the create, start, resume
// and auto-start handlers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qel::cli {

struct SkeletonProceed {};
struct SkeletonStop {
  int code = 1;
};
using SkeletonResult = std::variant<SkeletonProceed, SkeletonStop>;

// Writes vunery/<id>/info.json when none reads, with its home subnet chosen from this
// node's subnets; prints its own refusal lines.
SkeletonResult ensure_endpoint_skeleton(std::string_view id, std::string_view adapter,
                                        const std::optional<std::string>& requested_home,
                                        const std::optional<std::string>& cwd);
// The yes/no reading of the multi-subnet proposal: only "n" / "no" in any case decline.
bool declines_proposal(std::string_view answer);

// The session a launch runs: a fresh one, the one asked for, or, for a spawn
// provisional id, the newest harness-reported one among the last 64 log entries (a
// fresh one, `fell_back`, when there is none).
struct SessionChoice {
  std::string session_id;
  bool resuming = false;
  bool fell_back = false;
};
SessionChoice choose_session(std::string_view id, const std::optional<std::string>& resume);

int run_endpoint_session(std::string_view adapter, std::string_view id, const std::optional<std::string>& resume,
                         const std::optional<std::string>& cwd, bool headless, bool view_only,
                         const std::optional<std::string>& home_subnet);

struct RecordedLaunch {
  std::optional<std::string> adapter;
  std::optional<std::string> cwd;
};
// info.json's adapter and cwd, overlaid by the newest sessions.log entry's.
RecordedLaunch recorded_launch(std::string_view id);
// The session ids of sessions.log in file order; empty without a log.
std::vector<std::string> session_log_ids(std::string_view id);

int cmd_endpoint_create(std::string_view id, const std::optional<std::string>& subnet,
                        const std::optional<std::string>& adapter, const std::optional<std::string>& cwd);
int cmd_endpoint_start(std::string_view id, const std::optional<std::string>& adapter,
                       const std::optional<std::string>& cwd);
int cmd_endpoint_resume(std::string_view id);
int cmd_endpoint_auto_start(std::string_view id, bool off);

}  // namespace qel::cli
