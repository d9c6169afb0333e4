// What an owner does to its own shell instances on this node: a cmd operation signed
// into the shell's spool (after the vocabulary and approval checks), a drive payload
// into the live slot, and the tunnel lookups.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/shell/shell_instances.hpp"
#include "platform/result.hpp"
#include "store/access/access_records.hpp"

namespace qel::client::shelllink {

using Path = std::filesystem::path;

qel::Result<std::pair<std::string, ResolvedShell>, ShellActionError> link_client(const Path& vunery,
                                                                                   std::string_view owner,
                                                                                   std::string_view reference,
                                                                                   std::string_view op,
                                                                                   const std::vector<std::string>& args);

// Nothing when the operation may proceed.
std::optional<ShellActionError> check_approval(const store::GrantStore& grants, const runtime::manifest::Shell& shell,
                                               std::string_view op, std::string_view owner, std::string_view node);

struct DriveOutcome {
  bool written = false;  // false: dropped (the shell is offline)
  std::string shell_id;
  std::string drive_type;
};
qel::Result<DriveOutcome, ShellActionError> drive_action(const Path& vunery, std::string_view owner,
                                                           std::string_view reference, std::string_view drive_type,
                                                           std::string_view payload);

// When a shell binds: a new tunnel for it when its adapter opts in. False when there
// is nothing to ensure.
qel::Result<bool, std::string> ensure_tunnel(const Path& vunery, std::string_view owner, std::string_view reference);
// The stream id of the tunnel's owner end, presenting the shell's current token.
qel::Result<std::optional<std::uint64_t>, std::string> resolve_tunnel(const Path& vunery, std::string_view owner,
                                                                        std::string_view reference);

}  // namespace qel::client::shelllink
