// `qel endpoint monic remove`: withdraw a monic this endpoint holds.
#include "cli/commands/endpoint/defs_endpoint_monic.hpp"
#include "cli/commands/endpoint/monic/write_args.hpp"
#include "cli/core/verdicts.hpp"

namespace qel::cli {

using argparse::Arg;

const argparse::Form<MonicRemove>& verb_form(std::type_identity<MonicRemove>) {
  static const auto f = argparse::form<MonicRemove>(
      argparse::cmd("remove")
          .about("Withdraw a monic this endpoint holds")
          .more("Removing one that was never there is not an error."),
      {
          Arg::opt("target", &MonicRemove::target).required().help("The id of the monic to withdraw"),
          Arg::opt("owner", &MonicRemove::owner).help(monic_write_owner_help),
      });
  return f;
}

int verb_run(const MonicRemove&, const Invocation&) { return not_provided_yet("endpoint monic remove"); }

}  // namespace qel::cli
