// `qel knock list`: the knocks waiting for you.
#include "cli/commands/knock/defs_knock.hpp"
#include "cli/core/verdicts.hpp"

namespace qel::cli {

using argparse::Arg;

const argparse::Form<KnockList>& verb_form(std::type_identity<KnockList>) {
  // Its own --json, with no help text, stands in for the global one.
  static const auto f =
      argparse::form<KnockList>(argparse::cmd("list").about("Show the knocks waiting for you"),
                                {
                                    Arg::opt("for", &KnockList::for_)
                                        .value_name("ENDPOINT")
                                        .help("Show another local endpoint's inbox (yours by default)"),
                                    Arg::flag("json", &KnockList::json),
                                });
  return f;
}

int verb_run(const KnockList&, const Invocation&) { return not_provided_yet("knock list"); }

}  // namespace qel::cli
