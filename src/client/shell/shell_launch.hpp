// Handing the launch of a shell binary to the daemon over the drive pipe (the
// "shell_launch" exchange: an ack within a short window, then the outcome), so that
// the binary belongs to the long-lived daemon and not to the launching command; and
// the choice of what to do with each outcome.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/local_socket.hpp"
#include "platform/result.hpp"
#include "runtime/manifest/manifest.hpp"
#include "wire/local/msg_drive.hpp"

namespace qel::client {

namespace shellhost {

using Path = std::filesystem::path;

struct LaunchOutcome {
  enum class Kind : std::uint8_t { Launched, Failed, OutcomeUnknown };
  Kind kind = Kind::Failed;
  std::uint32_t pid = 0;
  std::string text;
};

// With the route asked for and a relay (or undeclared) receipt, the daemon launches;
// otherwise, or when no daemon accepts, this process starts the binary itself.
LaunchOutcome launch_shell(bool use_route, const Path& vunery, std::string_view owner, std::string_view id,
                           std::string_view adapter_name, const std::optional<std::string>& adapter_dir,
                           const runtime::manifest::Shell& shell);

}  // namespace shellhost

namespace drivehub {

using Path = std::filesystem::path;

inline constexpr std::chrono::milliseconds kLaunchAckWindow{5000};

struct LaunchRouteOutcome {
  enum class Kind : std::uint8_t { NotAccepted, Unanswered, AcceptedFailed, AcceptedUnknown, Launched };
  Kind kind = Kind::NotAccepted;
  std::string text;
  std::uint32_t pid = 0;
};

LaunchRouteOutcome await_launch_ack(std::string_view drive_pipe, std::string_view owner, std::string_view shell_id,
                                    const Path& vunery, std::chrono::milliseconds window = kLaunchAckWindow);

// Daemon side: the launch of one accepted request.
qel::Result<std::uint32_t, std::string> handle_launch_request(const Path& vunery, std::string_view owner,
                                                                std::string_view shell_id);

// Daemon side: answers one "shell_launch" request on a connection (the ack, then for
// an accept the result). False when a write failed and the connection must end.
bool serve_launch(const platform::LocalStream& s, const wire::msg::ShellLaunchReq& req);

}  // namespace drivehub
}  // namespace qel::client
