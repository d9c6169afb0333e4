// `qel subnet prune`: remove a dead node identity's trust rows (and registry rows).
#include "cli/commands/subnet/defs_subnet.hpp"
#include "cli/core/verdicts.hpp"

namespace qel::cli {

using argparse::Arg;

const argparse::Form<SubnetPrune>& verb_form(std::type_identity<SubnetPrune>) {
  static const auto f = argparse::form<SubnetPrune>(
      argparse::cmd("prune")
          .about("Remove a dead node identity's trust rows (and registry rows)")
          .more("The cleanup verb for a machine that re-paired under a new identity or is gone for good: its "
                "stale trust rows cost a dial every pump tick. Takes a full pubkey hex, an unambiguous prefix, "
                "or a node label. Gated behind OS elevation (trust mutation)."),
      {
          Arg::pos("node", 1, &SubnetPrune::node)
              .required()
              .help("The dead identity: pubkey hex, unambiguous prefix, or label"),
      });
  return f;
}

int verb_run(const SubnetPrune&, const Invocation&) { return not_provided_yet("subnet prune"); }

}  // namespace qel::cli
