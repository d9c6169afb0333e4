// `qel subnet join`: pair this machine into an existing subnet (guided).
#include "cli/commands/subnet/defs_subnet.hpp"
#include "cli/core/verdicts.hpp"

namespace qel::cli {

using argparse::Arg;

const argparse::Form<SubnetJoin>& verb_form(std::type_identity<SubnetJoin>) {
  static const auto f = argparse::form<SubnetJoin>(
      argparse::cmd("join")
          .about("Pair this machine into an existing subnet (guided)")
          .more("Finds a member machine over LAN + relay rendezvous and runs the code-authenticated pairing "
                "ceremony against it. Prompts for the name and code when omitted (interactive terminals). "
                "Gated behind OS elevation — joining enrolls this whole machine."),
      {
          Arg::pos("name", 1, &SubnetJoin::name).help("The subnet to join (as named on the member machine)"),
          Arg::opt("code", &SubnetJoin::code)
              .help("The current 6-digit code (`qel subnet show-code` on a member machine, or your authenticator app)"),
          Arg::flag("verbose", &SubnetJoin::verbose)
              .help("Print a detailed discovery trace (rendezvous attempts, elapsed vs deadline, the last "
                    "concrete error) when the search struggles or fails — for diagnosing a join that can't "
                    "find a member"),
      });
  return f;
}

int verb_run(const SubnetJoin&, const Invocation&) { return not_provided_yet("subnet join"); }

}  // namespace qel::cli
