// `qel grant list [agent]`: the grant rows.
#include "cli/core/commands.hpp"
#include "cli/core/verdicts.hpp"

namespace qel::cli {

using argparse::Arg;

const argparse::Form<GrantList>& verb_form(std::type_identity<GrantList>) {
  static const auto f = argparse::form<GrantList>(argparse::cmd("list").about("List grant rows (all, or one agent's)"),
                                                  {
                                                      Arg::pos("agent", 1, &GrantList::agent),
                                                  });
  return f;
}

int verb_run(const GrantList&, const Invocation&) { return not_provided_yet("grant list"); }

}  // namespace qel::cli
