// The two knock decisions the command line makes before any knock handler runs: the
// guidance for a retired directionality flag, and whether the knock arguments form
// one action.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "cli/core/commands.hpp"
#include "platform/result.hpp"

namespace qel::cli {

// "KNOCK_FLAG_RETIRED: `qel knock[ <verb>]` no longer takes <flag> (...) — <advice>.
// Nothing was done".
std::string knock_directionality_guidance(std::optional<std::string_view> verb, std::string_view flag);

// The bare form `qel knock <target>`.
struct KnockBareSend {
  std::string target;
  std::optional<std::string> surfaces;
  std::optional<std::string> for_endpoint;
  bool send_only = false;
  bool send_receive = false;
};

using KnockInvocation = std::variant<KnockCommand, KnockBareSend>;

// A subcommand with none of the bare-form arguments is that subcommand; a subcommand
// with any of them, or neither a subcommand nor a target, is refused with the text
// to print.
qel::Result<KnockInvocation, std::string> cmd_knock_target(const Knock& knock);

}  // namespace qel::cli
