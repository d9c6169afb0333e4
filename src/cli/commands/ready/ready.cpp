// `qel ready <id>`: register the perch and listen.
#include "cli/commands/ready/cmd_ready.hpp"
#include "cli/core/commands.hpp"

namespace qel::cli {

using argparse::Arg;

const argparse::Form<Ready>& verb_form(std::type_identity<Ready>) {
  static const auto f = argparse::form<Ready>(
      argparse::cmd("ready")
          .about("Become reachable: register the perch and listen (blocks)")
          .more("Drains the spooled backlog first; each received message prints to stdout. With --once, runs a "
                "single drain+receive cycle and exits."),
      {
          Arg::pos("id", 1, &Ready::id).required().help("This agent's perch id"),
          Arg::flag("once", &Ready::once)
              .help("Run a single drain+receive cycle, then exit (one-shot fallback for harnesses that cannot "
                    "host a long-running listener)"),
          Arg::opt("subnet", &Ready::subnet)
              .help("Anchor subnet for a NEW endpoint (required on a multi-subnet node — the anchor is "
                    "assigned at creation, never guessed)"),
      });
  return f;
}

int verb_run(const Ready& r, const Invocation&) { return cmd_ready(r.id, r.once, r.subnet); }

}  // namespace qel::cli
