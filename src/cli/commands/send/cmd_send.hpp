// `qel send`: one message to an endpoint, fire-and-forget. Every line goes to
// standard error.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cli/core/commands.hpp"

namespace qel::cli {

// 0 done, 1 unreachable, 2 refused or failed.
enum class SendClass : int { Done = 0, Unreachable = 1, Refused = 2 };

// The address a cross-node verdict names: the target with its node part, when it has
// one, replaced by the node that answered, so the node is named once.
std::string answered_address(std::string_view target, std::string_view node);

namespace driver {
struct SendOutcome;
}

// What a cross-node send came to, as the command says it: the line and the exit's class
// (Done: a success line).
struct CrossNodeVerdict {
  std::string line;
  SendClass cls = SendClass::Refused;
};
CrossNodeVerdict cross_node_verdict(const std::string& target, const driver::SendOutcome& out);

// `body`: given by internal callers; none reads standard input.
SendClass cmd_send(const Send& req, std::optional<std::string> body = std::nullopt);

// Records one io event in the session's sinks; each failing sink is printed.
void append_io_event(std::string_view session_id, std::string_view kind, std::string_view peer,
                     std::string_view text);


}  // namespace qel::cli
