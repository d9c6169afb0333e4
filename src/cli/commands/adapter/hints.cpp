// `qel adapter hints`: print a registered adapter's declared `[[hints]]`.
#include "cli/commands/adapter/adapter_args.hpp"
#include "cli/commands/adapter/defs_adapter.hpp"
#include "cli/core/verdicts.hpp"

namespace qel::cli {

using argparse::Arg;

const argparse::Form<AdapterHints>& verb_form(std::type_identity<AdapterHints>) {
  static const auto f = argparse::form<AdapterHints>(
      argparse::cmd("hints").about(
          "Print a registered adapter's declared `[[hints]]` — for each, the keywords that fire it and the text it "
          "surfaces. This is the command a shell-hint teaser names: the teaser tells an agent that a hint exists, "
          "and this shows the text without instantiating anything. Resolves the option's merged view, so a "
          "profile's overlay is what prints"),
      {Arg::pos("option", 1, &AdapterHints::option).required().help(adapter::option_help)});
  return f;
}

int verb_run(const AdapterHints&, const Invocation&) { return not_provided_yet("adapter hints"); }

}  // namespace qel::cli
