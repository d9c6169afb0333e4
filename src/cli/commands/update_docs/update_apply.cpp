// `qel update apply`: apply the staged, verified self-update.
#include "cli/commands/update_docs/defs_update_docs.hpp"
#include "cli/core/verdicts.hpp"

namespace qel::cli {

using argparse::Arg;

const argparse::Form<UpdateApply>& verb_form(std::type_identity<UpdateApply>) {
  static const auto f =
      argparse::form<UpdateApply>(argparse::cmd("apply").about("Apply the staged, verified self-update now"),
                                  {
                                      Arg::flag("finish", &UpdateApply::finish)
                                          .help("Finish onto the new version in one step: install it, then "
                                                "restart the daemon so both the coordinator and every live "
                                                "agent run the new version. Hosted sessions come back "
                                                "automatically — no manual restart. Without this flag, install "
                                                "alone leaves the running daemon on the previous version until "
                                                "you restart it yourself"),
                                  });
  return f;
}

int verb_run(const UpdateApply&, const Invocation&) { return not_provided_yet("update apply"); }

}  // namespace qel::cli
