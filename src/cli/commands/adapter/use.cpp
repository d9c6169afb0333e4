// `qel adapter use`: set or clear the **active-profile pointer**.
#include "cli/commands/adapter/defs_adapter.hpp"
#include "cli/core/verdicts.hpp"

namespace qel::cli {

using argparse::Arg;

const argparse::Form<AdapterUse>& verb_form(std::type_identity<AdapterUse>) {
  static const auto f = argparse::form<AdapterUse>(
      argparse::cmd("use").about(
          "Set or clear the **active-profile pointer** — the default `<adapter>[:profile]` a harness session binds "
          "to when no `--adapter` is given. `qel adapter use <adapter>[:profile]` points every host binary the "
          "adapter declares at it (run once per host binary you support); `--clear <adapter|binary>` drops the "
          "pointer (resolution falls back to the freshest-registered adapter). Never changed by install or update"),
      {
          Arg::pos("target", 1, &AdapterUse::target)
              .required()
              .help("`<adapter>[:profile]` to make active — or, with `--clear`, the `<adapter>` or host `<binary>` "
                    "whose pointer to drop"),
          Arg::flag("clear", &AdapterUse::clear).help("Clear the pointer for `target` instead of setting it"),
      });
  return f;
}

int verb_run(const AdapterUse&, const Invocation&) { return not_provided_yet("adapter use"); }

}  // namespace qel::cli
