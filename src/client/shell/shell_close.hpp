// Stopping and restarting the binary of a shell instance: close (goodbye record,
// grace window, a kill only when the recorded pid provably is the binary, token
// retirement, the daemon's drive and tunnel state cleared, then offline or erased),
// relink, wake, and the cascade of an owner's rest transition.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "runtime/launch/shell_adapters.hpp"
#include "client/shell/shell_instances.hpp"
#include "runtime/manifest/manifest.hpp"

namespace qel::client::shellhost {

using Path = std::filesystem::path;

// True: the record stays and is offline; false: the ephemeral instance was removed.
qel::Result<bool, std::string> close_shell(const Path& vunery, std::string_view owner, std::string_view id,
                                             const std::optional<runtime::manifest::Shell>& shell);
void kill_recorded_shell(const Path& dir);

struct Relinked {
  std::string shell_id;
  std::uint32_t pid = 0;
};
qel::Result<Relinked, ShellActionError> relaunch_shell(bool use_route, const Path& vunery, std::string_view owner,
                                                         std::string_view reference, bool force);
std::optional<std::string> wake_shell(bool use_route, const Path& vunery, std::string_view owner,
                                      std::string_view reference, const runtime::manifest::Shell& shell);
std::vector<std::string> close_or_relaunch_shells(const Path& vunery, std::string_view owner,
                                                  const std::vector<runtime::adapters::LoadedAdapter>& loaded,
                                                  const Path& adapters_root, bool close, bool relaunch);

}  // namespace qel::client::shellhost
