// `qel subnet leave`: exit a subnet: drop its membership and trust material from this node.
#include "cli/commands/subnet/defs_subnet.hpp"
#include "cli/core/verdicts.hpp"

namespace qel::cli {

using argparse::Arg;

const argparse::Form<SubnetLeave>& verb_form(std::type_identity<SubnetLeave>) {
  static const auto f = argparse::form<SubnetLeave>(
      argparse::cmd("leave")
          .about("Exit a subnet: drop its membership and trust material from this node")
          .more("Removes the subnet's seed, its trust rows, its serve-state, and its registry snapshot here. "
                "Gated behind OS elevation (membership exit destroys trust material). The remaining members "
                "still hold the old seed — rotate it there if this machine should not rejoin."),
      {
          Arg::pos("name", 1, &SubnetLeave::name).required().help("The held subnet to leave"),
      });
  return f;
}

int verb_run(const SubnetLeave&, const Invocation&) { return not_provided_yet("subnet leave"); }

}  // namespace qel::cli
