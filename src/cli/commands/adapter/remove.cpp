// `qel adapter remove`: soft-deregister an adapter.
#include "cli/commands/adapter/defs_adapter.hpp"
#include "cli/commands/adapter/adapter_common.hpp"
#include "runtime/registry/active.hpp"

namespace qel::cli {

using argparse::Arg;

const argparse::Form<AdapterRemove>& verb_form(std::type_identity<AdapterRemove>) {
  static const auto f = argparse::form<AdapterRemove>(
      argparse::cmd("remove").about(
          "Soft-deregister: hidden from new-creation/discovery; existing and live instances keep running. The "
          "manifest's optional `uninstall` template is conducted only with --force until quiesce detection lands"),
      {
          Arg::pos("name", 1, &AdapterRemove::name).required(),
          Arg::flag("force", &AdapterRemove::force)
              .help("Conduct the manifest `uninstall` template now, without waiting for quiesce"),
      });
  return f;
}

int verb_run(const AdapterRemove& c, const Invocation&) {
  const auto root = adapter::adapters_root();
  auto r = runtime::registry::deactivate_adapter(root, c.name);
  if (!r) {
    adapter::err_line("ADAPTER_REMOVE_FAIL: " + r.error().display());
    return 1;
  }
  adapter::err_line("ADAPTER_REMOVE:" + c.name + " (soft-deregistered; live instances unaffected)");
  auto dropped = runtime::resolve::clear_adapter_pointers(root, c.name);
  if (!dropped.empty()) {
    std::string list;
    for (const auto& d : dropped) list += (list.empty() ? "" : ", ") + d;
    adapter::err_line("ACTIVE_PROFILE_PRUNED:" + c.name + " (" + list + ")");
  }
  if (!*r) return 0;
  if (c.force) return adapter::run_adapter_step("UNINSTALL", **r) ? 1 : 0;
  adapter::err_line("ADAPTER_UNINSTALL_DEFERRED: manifest declares an uninstall template; run `qel adapter remove " +
                    c.name + " --force` to conduct it");
  return 0;
}

}  // namespace qel::cli
