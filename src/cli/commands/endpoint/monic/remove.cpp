// `qel endpoint monic remove`: withdraw a monic this endpoint holds.
#include "cli/commands/endpoint/defs_endpoint_monic.hpp"
#include "cli/commands/endpoint/monic/write_args.hpp"
#include "cli/core/output.hpp"
#include "store/context/monic.hpp"

namespace qel::cli {

using argparse::Arg;

// Only --target is required. --owner may be left out because monic_owner can fill it in from the
// session.
const argparse::Form<MonicRemove>& verb_form(std::type_identity<MonicRemove>) {
  static const auto f = argparse::form<MonicRemove>(
      argparse::cmd("remove")
          .about("Withdraw a monic this endpoint holds")
          .more("Removing one that was never there is not an error."),
      {
          Arg::opt("target", &MonicRemove::target).required().help("The id of the monic to withdraw"),
          Arg::opt("owner", &MonicRemove::owner).help(monic_write_owner_help),
      });
  return f;
}

// Resolves the owner, then opens the store; both helpers have printed their reason by the time
// they come back empty.
int verb_run(const MonicRemove& c, const Invocation&) {
  auto owner = monic_owner(c.owner);
  if (!owner) return 1;
  auto store = monic_store();
  if (!store) return 1;
  auto removed = store::monic::remove_monic(*store, *owner, c.target);
  // Tests whether the store operation worked, not whether there was a monic: "none held" arrives
  // as a successful false and is handled below.
  if (!removed) {
    proto::oneline::emit("MONIC_FAIL:" + *owner + ": " + c.target + ": " + removed.error().text);
    return 1;
  }
  // True means a record was withdrawn, false that there was none under the id. Both exit 0, so a
  // script can repeat the removal without special handling.
  print_stdout(*removed ? *owner + " no longer holds the monic " + c.target + ".\n"
                        : *owner + " held no monic " + c.target + " — nothing to withdraw.\n");
  return 0;
}

}  // namespace qel::cli
