// `qel adapter remove`: soft-deregister an adapter.
#include "cli/commands/adapter/defs_adapter.hpp"
#include "cli/core/verdicts.hpp"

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

int verb_run(const AdapterRemove&, const Invocation&) { return not_provided_yet("adapter remove"); }

}  // namespace qel::cli
