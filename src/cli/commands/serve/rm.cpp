// `qel serve rm`: stop serving an entry.
#include "cli/commands/serve/defs_serve.hpp"
#include "cli/core/verdicts.hpp"

namespace qel::cli {

using argparse::Arg;

const argparse::Form<ServeRm>& verb_form(std::type_identity<ServeRm>) {
  static const auto f = argparse::form<ServeRm>(
      argparse::cmd("rm").about("Stop serving an entry by name or id. Does not delete the source"),
      {Arg::pos("name_or_id", 1, &ServeRm::name_or_id).required()});
  return f;
}

int verb_run(const ServeRm&, const Invocation&) { return not_provided_yet("serve rm"); }

}  // namespace qel::cli
