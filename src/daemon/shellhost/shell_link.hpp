// The shell-link request a peer sends about an owner's shell on this node: cmd (a
// "shell_command" record into the shell's spool, then a wake and, for stdin shells,
// delivery), drive (a payload into the live drive slot) and relink, and the reply
// table that answers it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/shell/shell_actions.hpp"
#include "client/shell/shell_instances.hpp"
#include "platform/result.hpp"
#include "store/access/access_records.hpp"

namespace qel::daemon::shelllink {

using Path = std::filesystem::path;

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

}  // namespace qel::daemon::shelllink
