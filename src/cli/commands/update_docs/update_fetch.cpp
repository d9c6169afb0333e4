// `qel update fetch`: fetch and stage the latest signed release.
#include "cli/commands/update_docs/defs_update_docs.hpp"
#include "cli/core/verdicts.hpp"

namespace qel::cli {

using argparse::Arg;

const argparse::Form<UpdateFetch>& verb_form(std::type_identity<UpdateFetch>) {
  static const auto f = argparse::form<UpdateFetch>(
      argparse::cmd("fetch").about(
          "Fetch the latest signed release from the GitHub origin and stage it (then `qel update apply`). "
          "Bootstraps a node with no peer to pull from"),
      {
          Arg::opt("channel", &UpdateFetch::channel)
              .help("Accept a release on this channel instead of the node's pin (e.g. `beta`). Default: the "
                    "node's pinned channel"),
          Arg::opt("tag", &UpdateFetch::tag).help("Fetch a specific release tag (e.g. `v0.3.1`) instead of the latest"),
          Arg::flag("apply", &UpdateFetch::apply)
              .help("Fetch then install in one step — apply the staged update even if the latest was already "
                    "downloaded. The one-shot \"get me to the latest\""),
      });
  return f;
}

int verb_run(const UpdateFetch&, const Invocation&) { return not_provided_yet("update fetch"); }

}  // namespace qel::cli
