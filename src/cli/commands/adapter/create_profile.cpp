// `qel adapter create-profile`: create (or overwrite) a **local** profile.
#include "cli/commands/adapter/defs_adapter.hpp"
#include "cli/core/verdicts.hpp"

namespace qel::cli {

using argparse::Arg;

const argparse::Form<AdapterCreateProfile>& verb_form(std::type_identity<AdapterCreateProfile>) {
  static const auto f = argparse::form<AdapterCreateProfile>(
      argparse::cmd("create-profile")
          .about("Create (or overwrite) a **local** profile — a node-local sparse overlay registered beside the "
                 "adapter that survives `adapter add` re-registration. The overlay TOML is read from `--from "
                 "<file>` or piped stdin (empty = a placeholder profile to populate later with `set-string`). "
                 "Refuses a name shadowing a shipped profile, an invalid name, or an overlay that loosens a "
                 "consent floor — nothing is written unless every check passes"),
      {
          Arg::pos("adapter", 1, &AdapterCreateProfile::adapter)
              .required()
              .help("The parent adapter (must be registered)"),
          Arg::pos("name", 2, &AdapterCreateProfile::name)
              .required()
              .help("The local profile name (the `:<profile>` of the composite address)"),
          Arg::opt("from", &AdapterCreateProfile::from).help("Read the overlay TOML from this file instead of stdin"),
      });
  return f;
}

int verb_run(const AdapterCreateProfile&, const Invocation&) { return not_provided_yet("adapter create-profile"); }

}  // namespace qel::cli
