// The shell actions an owner runs on its shell instances: cmd (a "shell_command"
// record into the shell's spool, then a wake and, for stdin shells, delivery), drive
// (a payload into the live drive slot) and relink; the reply table that answers a
// shell-link request; and the two tunnel lookups.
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
#include "store/trust/access_records.hpp"

namespace qel::daemon::shelllink {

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

// A shell-link request and its reply (one NDJSON line each on a mesh stream).
struct LinkRequest {
  std::string owner;
  std::string shell_ref;
  std::string action;
  std::vector<std::string> args;
  std::string op_id;
};
struct LinkReply {
  std::string outcome;
  std::string detail;
  bool operator==(const LinkReply&) const = default;
};

struct ServeOutcome {
  enum class Kind : std::uint8_t { Refused, Ok, Failed, BadRequest };
  Kind kind = Kind::Failed;
  std::string text;
  // "Refused", or the variant name with its text in parentheses and quotes.
  std::string debug() const;
};

// Runs an admitted request's action on this node and forms the reply. The launches
// it makes run in the calling process (the peer-facing path never routes them).
std::pair<LinkReply, ServeOutcome> serve_action(const Path& vunery, const LinkRequest& req, bool use_route = false);

// When a shell binds: a new tunnel for it when its adapter opts in. False when there
// is nothing to ensure.
qel::Result<bool, std::string> ensure_tunnel(const Path& vunery, std::string_view owner, std::string_view reference);
// The stream id of the tunnel's owner end, presenting the shell's current token.
qel::Result<std::optional<std::uint64_t>, std::string> resolve_tunnel(const Path& vunery, std::string_view owner,
                                                                        std::string_view reference);

}  // namespace qel::daemon::shelllink
