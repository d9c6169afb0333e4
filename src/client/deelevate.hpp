// Dropping elevation: a daemon started as root by an ordinary user (through sudo or
// pkexec) must not serve as root, since its pipes would then refuse that user. The
// unelevated identity is the invoking user that sudo or pkexec names.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform/io_error.hpp"
#include "platform/result.hpp"

namespace qel::client::deelevate {

// The identity to drop to.
struct ShellToken {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string user;
  std::string home;
  std::string shell;
};

struct DeelevateOutcome {
  enum class Kind : std::uint8_t { NotRespawned, Respawned, Failed };
  Kind kind = Kind::NotRespawned;
  std::uint32_t pid = 0;     // Respawned
  platform::IoError error;   // Failed
};

// The effective user is root.
bool is_elevated();

// SUDO_UID (with SUDO_GID) or PKEXEC_UID, when set to a decimal uid: its passwd
// entry. Absent when none is set or readable as a number; an error when the uid has
// no passwd entry.
qel::Result<std::optional<ShellToken>, platform::IoError> shell_token();

// Elevated, a shell token is there, and it is not root itself.
bool can_drop_elevation();

// The environment a respawned child gets: the user's own basics, the same state home
// when QEL_HOME is set and not empty, and the user's runtime directory when it exists.
std::vector<std::pair<std::string, std::string>> child_environment(const ShellToken& t);

// Not elevated, or nothing to drop to: NotRespawned. Otherwise starts `program` with
// `args` as that user in a new session and returns its pid.
DeelevateOutcome respawn_unelevated(const std::string& program, const std::vector<std::string>& args);

}  // namespace qel::client::deelevate
