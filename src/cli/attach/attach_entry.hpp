// Attaching the user's terminal to an endpoint's hosted session: the pre-checks, the
// attach mode, the driver with its re-dials, and the one end banner.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "cli/attach/attach_connect.hpp"
#include "cli/attach/attach_session.hpp"
#include "platform/result.hpp"

namespace qel::cli::rc {

// How an attach that did not fail ended, every refusal and banner printed: Told, or
// NothingThere when no daemon runs or no live session of the target runs anywhere it can
// see, which a script learns from a non-zero exit.
enum class RcEnd : std::uint8_t { Told, NothingThere };

// Failure: the text for RC_FAIL.
qel::Result<RcEnd, std::string> rc_attach(std::string_view target, AttachIntent intent, bool freshly_started,
                                           std::optional<std::string> code);

// The banner line (after "\r\n") for an end; none for Failed.
std::optional<std::string> end_banner(const AttachSessionEnd& end, std::string_view target,
                                      const std::optional<std::string>& remote);
std::string lost_banner(std::string_view target, std::string_view reason, bool daemon_down);
// The banner of an attach whose node revoked this one: `revoked` is the node's word for it.
std::string revoked_banner(std::string_view target, std::string_view reason, std::string_view revoked);
// A failure text as the caller shows it.
std::string failure_text(std::string_view text, std::string_view target);

// Mouse capture on, and off again (with bracketed paste that the session may have set).
inline constexpr std::string_view kMouseOn = "\x1b[?1000h\x1b[?1002h\x1b[?1003h\x1b[?1006h";
inline constexpr std::string_view kMouseOff = "\x1b[?1006l\x1b[?1003l\x1b[?1002l\x1b[?1000l\x1b[?2004l";
inline constexpr std::string_view kScreenReset = "\x1b[0m\x1b[r\x1b[?25h\x1b[?1049l\x1b[2J\x1b[H";

}  // namespace qel::cli::rc

namespace qel::cli {

// Attaches to a session this process has just brought up; a failure is written as the
// RC_FAIL line and gives exit code 1, as does finding nothing to attach to.
int attach_after_start(std::string_view target, wire::msg::AttachIntent intent);

}  // namespace qel::cli
