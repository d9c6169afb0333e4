// `qel knock send <target>`: ask an endpoint to let you reach it.
#include "cli/commands/knock/defs_knock.hpp"
#include "cli/commands/knock/knock_args.hpp"
#include "cli/core/verdicts.hpp"

namespace qel::cli {

using argparse::Arg;

const argparse::Form<KnockSend>& verb_form(std::type_identity<KnockSend>) {
  static const auto f = argparse::form<KnockSend>(
      argparse::cmd("send").about("Ask `target` to let you reach it"),
      knock::options_with<KnockSend>(Arg::pos("target", 1, &KnockSend::target).required().help("The endpoint to ask")));
  return f;
}

int verb_run(const KnockSend&, const Invocation&) { return not_provided_yet("knock send"); }

}  // namespace qel::cli
