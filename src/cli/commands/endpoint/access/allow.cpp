// `qel endpoint access allow`: add an ALLOW rule to an endpoint's chain.
#include "cli/commands/endpoint/access/rule_help.hpp"
#include "cli/commands/endpoint/defs_endpoint.hpp"
#include "cli/core/verdicts.hpp"

namespace qel::cli {

using argparse::Arg;
using R = EndpointAccessAllow;
namespace help = endpoint_access_help;

const argparse::Form<R>& verb_form(std::type_identity<R>) {
  static const auto f = argparse::form<R>(
      argparse::cmd("allow")
          .about("Add an ALLOW rule for a subject on this endpoint's chain")
          .more("NOT a whitelist: the chain is strict first-match and bottoms at implicit-open, so a subject "
                "nobody has written a rule about is decided by the endpoint's mode, then the node's, then a "
                "captured subnet mode — and if none of those governs, it is ALLOWED. Adding an allow rule admits "
                "the named subject; it does not exclude anyone else.")
          .more("THE MODE EFFECT DIFFERS BY SPELLING, so it is stated per spelling below rather than in one "
                "sentence that can only be half true: the positional spelling also flips the endpoint to "
                "restricted if no mode was set (the v1 verb's meaning, and it says `endpoint is now restricted` "
                "when it does), while the flag spelling writes the rule and leaves the modes alone.")
          .more("Two spellings. The short one takes a node pubkey positionally and admits it on every surface — "
                "unless `--surfaces` narrows it, which this spelling honors like any other. The precise one names "
                "the subject with a flag: `--surfaces MSG,SUSPEND --node <hex>` (or `--endpoint <id>` for one "
                "sender, or `--any-of <subnet>` for any member of a subnet), optionally restricted to human or "
                "agent callers with `--origin`. Both spellings answer to the same acknowledgment: an agent "
                "granting a whole machine confirms with `--admit-node` either way."),
      help::with_subject<R>(
          {
              Arg::pos("endpoint", 1, &R::endpoint).required().help("The endpoint whose rule chain this rule joins"),
              Arg::pos("node", 2, &R::node)
                  .required_unless_any({"subject_endpoint", "subject_node", "any_of"})
                  .help("The origin node's pubkey hex — the short spelling, admitting that node on every surface "
                        "unless `--surfaces` names fewer. Omit it only when naming the subject with a flag instead; a "
                        "rule about nobody is refused at parse"),
              Arg::opt("surfaces", &R::surfaces).value_name("S1,S2|ALL").help(help::surfaces),
          },
          {
              Arg::opt("origin", &R::origin)
                  .value_name("user|agent")
                  .help("Restrict the rule to one caller class: `user` (the humans on that machine) or `agent`. Omit "
                        "to match both"),
              Arg::flag("admit_node", &R::admit_node)
                  .help("Confirm a grant that admits an entire machine, not just the subject named. Required for a "
                        "node-subject grant"),
          },
          {"node"}));
  return f;
}

int verb_run(const R&, const Invocation&) { return not_provided_yet("endpoint access allow"); }

}  // namespace qel::cli
