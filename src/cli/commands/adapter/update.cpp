// `qel adapter update`: update registered adapters that ship from their own GitHub releases.
#include "cli/commands/adapter/defs_adapter.hpp"
#include "cli/core/verdicts.hpp"

namespace qel::cli {

using argparse::Arg;

const argparse::Form<AdapterUpdate>& verb_form(std::type_identity<AdapterUpdate>) {
  static const auto f = argparse::form<AdapterUpdate>(
      argparse::cmd("update").about(
          "Update registered adapters that ship from their own GitHub releases: compare each `[update] avenue = "
          "\"gh_release\"` adapter's latest release version against the installed one and, when newer, fetch the "
          "release archive, verify it against the declared signing key if any (else trusting HTTPS + GitHub), and "
          "re-register. With no name, sweeps every gh_release adapter; with a name, updates just that one"),
      {
          Arg::pos("name", 1, &AdapterUpdate::name)
              .help("Adapters to update, comma-separated (all gh_release adapters if omitted). Names are validated "
                    "before anything updates; a registered adapter without a gh_release avenue (e.g. a local-path dev "
                    "registration) is skipped loudly, not failed"),
      });
  return f;
}

int verb_run(const AdapterUpdate&, const Invocation&) { return not_provided_yet("adapter update"); }

}  // namespace qel::cli
