// `qel adapter version`: print a registered adapter's declared version.
#include "cli/commands/adapter/adapter_args.hpp"
#include "cli/commands/adapter/defs_adapter.hpp"
#include "cli/core/verdicts.hpp"

namespace qel::cli {

using argparse::Arg;

const argparse::Form<AdapterVersion>& verb_form(std::type_identity<AdapterVersion>) {
  static const auto f = argparse::form<AdapterVersion>(
      argparse::cmd("version").about(
          "Print a registered adapter's declared version — the `[adapter].version` from its manifest. Resolves the "
          "option's merged view like the other adapter commands; exit 1 if the adapter is not registered"),
      {Arg::pos("option", 1, &AdapterVersion::option).required().help(adapter::option_help)});
  return f;
}

int verb_run(const AdapterVersion&, const Invocation&) { return not_provided_yet("adapter version"); }

}  // namespace qel::cli
