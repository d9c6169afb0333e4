// `qel adapter get-string`: read a `[strings]` dot-path from an option's merged view.
#include "cli/commands/adapter/adapter_args.hpp"
#include "cli/commands/adapter/defs_adapter.hpp"
#include "cli/core/verdicts.hpp"

namespace qel::cli {

using argparse::Arg;

const argparse::Form<AdapterGetString>& verb_form(std::type_identity<AdapterGetString>) {
  static const auto f = argparse::form<AdapterGetString>(
      argparse::cmd("get-string")
          .about("Read a `[strings]` dot-path from an adapter option's merged view (`<adapter>[:profile] "
                 "<key.path>`). Resolves through the profile overlay like every other consumer; prints the value "
                 "(strings raw, else JSON). Exit 1 if the key is unset. Strings are **data** — never executed"),
      {
          Arg::pos("option", 1, &AdapterGetString::option).required().help(adapter::option_help),
          Arg::pos("key", 2, &AdapterGetString::key)
              .required()
              .help("Dot-separated key path into `[strings]` (e.g. `hook.additionalContext`)"),
      });
  return f;
}

int verb_run(const AdapterGetString&, const Invocation&) { return not_provided_yet("adapter get-string"); }

}  // namespace qel::cli
