// `qel adapter use`: set or clear the **active-profile pointer**.
#include "cli/commands/adapter/defs_adapter.hpp"
#include "cli/commands/adapter/adapter_common.hpp"
#include "runtime/registry/active.hpp"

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

int verb_run(const AdapterUse& c, const Invocation&) {
  const auto root = adapter::adapters_root();
  auto joined = [](const std::vector<std::string>& names) {
    std::string s;
    for (const auto& n : names) s += (s.empty() ? "" : ", ") + n;
    return s;
  };
  if (c.clear) {
    auto removed = runtime::resolve::clear_active_pointer(root, c.target);
    if (removed.empty()) adapter::out_line("No active-profile pointer was set for '" + c.target + "'.");
    else adapter::out_line("Cleared the active-profile pointer for " + c.target + " (" + joined(removed) + ").");
    return 0;
  }
  // The pointer picks the harness an agent session binds to; a shell is always spawned by name.
  if (auto loaded = runtime::registry::resolve_adapter_spec(root, c.target);
      loaded && loaded->record.kind == runtime::manifest::AdapterKind::Shell) {
    const std::string name = loaded->record.name;
    adapter::err_line("Could not set '" + c.target + "' active: '" + name +
                      "' is a shell adapter \u2014 the active profile only picks the harness an agent session binds "
                      "to; a shell is chosen by name, with `qel shell spawn " + name + "`");
    return 1;
  }
  auto set = runtime::resolve::set_active_pointer(root, c.target);
  if (!set) {
    adapter::err_line("Could not set '" + c.target + "' active: " + set.error().display());
    if (set.error().kind == runtime::resolve::SetActiveError::Kind::NoHostBinaries)
      adapter::err_line("  its sessions name their adapter themselves (`qel api --adapter " + set.error().adapter +
                        " ...`), so nothing needs pointing at it; list host_binaries in its manifest to have qel "
                        "pick it by the program an agent runs in");
    return 1;
  }
  adapter::out_line(c.target + " is now the active profile for: " + joined(*set) + ".");
  return 0;
}

}  // namespace qel::cli
