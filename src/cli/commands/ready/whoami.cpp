// `qel whoami`: this session's own endpoint.
#include "cli/commands/ready/cmd_whoami.hpp"
#include "cli/core/commands.hpp"

namespace qel::cli {

const argparse::Form<Whoami>& verb_form(std::type_identity<Whoami>) {
  static const auto f = argparse::form<Whoami>(
      argparse::cmd("whoami")
          .about("Who am I? This session's own endpoint, identity-only and fast")
          .more("Resolves the calling session to its endpoint ($VUN_SESSION_ID / $QEL_AGENT_ID / process "
                "ancestry) and prints that one endpoint's SELF line — id, liveness, description. Never "
                "enumerates the roster, never derives projects, never touches git or the network, so it "
                "answers in bounded time from hooks and scripts under deadlines. For the full roster view use "
                "`qel endpoint list`."),
      {});
  return f;
}

int verb_run(const Whoami&, const Invocation& inv) { return cmd_whoami(inv.json); }

}  // namespace qel::cli
