// The `rc` and `go` command handlers.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cli/core/commands.hpp"
#include "wire/local/msg_session.hpp"

namespace qel::cli {

int cmd_rc(std::string_view target, wire::msg::AttachIntent intent, std::optional<std::string> code);
int cmd_go(std::string_view target);
// Starts, or resumes the newest resumable session of, an endpoint with no live
// session, then attaches with control.
int go_start_and_attach(std::string_view target, const std::filesystem::path& dir);
// The newest sessions.log entry whose id is not 16 lowercase hex characters.
std::optional<std::string> last_resumable_session(const std::filesystem::path& dir);

// The parsed records.
int run_rc(const Rc& rc);
int run_go(const Go& go);

// A "[y/N]" answer that takes control.
bool kick_confirmed(std::string_view answer);

}  // namespace qel::cli
