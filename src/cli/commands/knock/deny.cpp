// `qel knock deny <id>`: refuse a waiting knock.
#include "cli/commands/knock/defs_knock.hpp"
#include "cli/commands/knock/knock_args.hpp"
#include "cli/core/verdicts.hpp"

namespace qel::cli {

using argparse::Arg;

const argparse::Form<KnockDeny>& verb_form(std::type_identity<KnockDeny>) {
  static const auto f = argparse::form<KnockDeny>(argparse::cmd("deny").about("Refuse a waiting knock"),
                                                  {Arg::pos("id", 1, &KnockDeny::id).required().help(knock::id_help)});
  return f;
}

int verb_run(const KnockDeny&, const Invocation&) { return not_provided_yet("knock deny"); }

}  // namespace qel::cli
