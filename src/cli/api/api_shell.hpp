// The shell binary's side of its link: bind-shell (online, the tunnel, the owner's
// activity), drive-poll (the pending frames of the drive hub) and tunnel (the shell end
// of the byte tunnel). The link token is the only credential of each.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace qel::cli::api {

// Largest link token file read for the "@FILE" form.
inline constexpr std::size_t kLinkFileLimit = 4096;

// The link token a verb was given: the text itself, or for "@PATH" the trimmed content
// of that file, so that the token need not stand in an argument list every local user
// can read. The error is the verdict line to write.
qel::Result<std::string, std::string> link_token_arg(std::string_view given);

// `api bind-shell`: flips the instance holding the token online, reports it, opens its
// tunnel when the adapter declares one and pushes the owner's activity; the exit code.
int bind_shell_arm(std::string_view link_token);
// Pushes the owner's busy/idle state into the shell's activity slot; failures are
// silent (a daemon that is not running included).
void bind_shell(std::string_view owner, std::string_view shell_id, std::string_view link_token);

// " (+a+b)" for the kinds present, in order; empty when none is.
std::string delivered_suffix(const std::vector<std::optional<std::string_view>>& kinds);

int drive_poll(std::string_view id, std::string_view link_token);
int tunnel(std::string_view id, std::string_view direction, std::string_view link_token);
// `api emit`: a sensory payload to the owner's live link, never spooled.
int emit(std::string_view id, std::string_view type, std::string_view payload, std::string_view link_token);
// `api owner-shutdown`: suspends the shell's owner when its can_shutdown grant stands.
int owner_shutdown(std::string_view id, std::string_view link_token);

}  // namespace qel::cli::api
