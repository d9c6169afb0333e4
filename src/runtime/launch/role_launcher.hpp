// Starting one role of an adapter manifest (`[session.<role>]`) as a process: the
// template expanded with the caller's keys, the program resolved against the
// adapter's directory, the working directory and environment shaped as the role
// says. The session's identity variables never reach a role.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "runtime/manifest/manifest.hpp"
#include "runtime/launch/templates.hpp"

namespace qel::runtime {

// The session's identity variables: removed from every started role and bounded launch,
// last, whatever the role or the launcher set.
inline constexpr std::string_view kIdentityVars[] = {"QEL_ENDPOINT_ID", "VUN_SESSION_ID", "QEL_AGENT_ID"};

// A manifest with what a launch needs around it.
struct RoleLauncher {
  Manifest manifest;
  std::optional<std::string> adapter_dir;   // fills {adapter_dir}, anchors program lookup
  std::optional<std::string> adapter_name;  // fills {adapter_name}
  std::optional<std::string> cwd;           // default working directory
  std::map<std::string, std::string> env;   // set on every started role
  std::optional<std::string> endpoint;      // whose roles these are
};

// What a started role runs: program, arguments, directory and environment changes.
struct RoleCommand {
  std::string program;
  std::vector<std::string> args;
  std::optional<std::string> cwd;
  std::vector<std::string> env_remove;
  std::map<std::string, std::string> env;
};

qel::Result<const manifest::SessionRole*, InvokeError> find_role(const Manifest& m, std::string_view role);
qel::Result<RoleCommand, InvokeError> build_role_command(const RoleLauncher& l, const manifest::SessionRole& role,
                                                           const TemplateValues& values);
// Starts the role apart from the caller (no child of ours, null standard streams)
// and returns its process id; nobody waits for it.
qel::Result<std::uint32_t, InvokeError> spawn_role_detached(const RoleLauncher& l, std::string_view role,
                                                              const TemplateValues& values);

}  // namespace qel::runtime
