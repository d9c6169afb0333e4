// `qel grant revoke <capability> <agent>`: remove the exact grant row.
#include "cli/core/commands.hpp"
#include "cli/core/verdicts.hpp"

namespace qel::cli {

using argparse::Arg;

const argparse::Form<GrantRevoke>& verb_form(std::type_identity<GrantRevoke>) {
  static const auto f = argparse::form<GrantRevoke>(
      argparse::cmd("revoke").about(
          "Remove the exact grant row. Never widens or narrows neighbours: only the named (capability, agent, "
          "qualifier) tuple goes"),
      {
          Arg::pos("capability", 1, &GrantRevoke::capability).required(),
          Arg::pos("agent", 2, &GrantRevoke::agent).required(),
          Arg::opt("qualifier", &GrantRevoke::qualifier),
      });
  return f;
}

int verb_run(const GrantRevoke&, const Invocation&) { return not_provided_yet("grant revoke"); }

}  // namespace qel::cli
