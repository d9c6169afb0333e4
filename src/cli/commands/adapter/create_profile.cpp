// `qel adapter create-profile`: create (or overwrite) a **local** profile.
#include "cli/commands/adapter/defs_adapter.hpp"
#include "cli/core/stdin_read.hpp"
#include "cli/commands/adapter/adapter_common.hpp"
#include "platform/fs/fs.hpp"
#include "platform/term_raw.hpp"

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
              .help("The parent adapter (must be registered), or the composite `<adapter>:<profile>` alone"),
          Arg::pos("name", 2, &AdapterCreateProfile::name)
              .help("The local profile name (the `:<profile>` of the composite address)"),
          Arg::opt("from", &AdapterCreateProfile::from).help("Read the overlay TOML from this file instead of stdin"),
      });
  return f;
}

int verb_run(const AdapterCreateProfile& c, const Invocation&) {
  auto target = adapter::profile_target("create-profile", c.adapter, c.name);
  if (!target) return 2;
  const auto& [name_of_adapter, name] = *target;
  std::string overlay;
  if (c.from) {
    auto text = platform::fs::read_file(*c.from);
    if (!text) {
      adapter::err_line("ADAPTER_PROFILE_SOURCE:" + *c.from + ": " + text.error().text);
      return 1;
    }
    overlay = std::move(*text);
  } else if (!platform::term::stdin_is_tty()) {
    // A read that fails gives the empty text: a placeholder profile.
    overlay = read_stdin_checked().value_or("");
  }
  auto r = runtime::registry::create_local_profile(adapter::adapters_root(), name_of_adapter, name, overlay);
  if (!r) {
    adapter::err_line("ADAPTER_PROFILE_CREATE_FAIL:" + name_of_adapter + ":" + name + ": " + r.error().display());
    return 1;
  }
  adapter::err_line("ADAPTER_PROFILE_CREATED:" + name_of_adapter + ":" + name + " (local)");
  return 0;
}

}  // namespace qel::cli
