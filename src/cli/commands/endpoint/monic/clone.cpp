// `qel endpoint monic clone`: copy monics from another endpoint's mind.
#include "cli/commands/endpoint/defs_endpoint_monic.hpp"
#include "cli/core/verdicts.hpp"

namespace qel::cli {

using argparse::Arg;

const argparse::Form<MonicClone>& verb_form(std::type_identity<MonicClone>) {
  static const auto f = argparse::form<MonicClone>(
      argparse::cmd("clone")
          .about("Copy monics from another endpoint's mind into this one")
          .more("Name a monic id to copy one, or `--all` for every one the source holds. A record the destination "
                "already holds is KEPT and reported, never silently replaced — pass `--overwrite` to replace it "
                "deliberately. Copies are marked as inherited, so the destination can tell its own monics from the "
                "ones it was given."),
      {
          Arg::pos("target", 1, &MonicClone::target)
              .required_unless_any({"all"})
              .help("The one monic id to copy (omit with --all)"),
          Arg::flag("all", &MonicClone::all).conflicts({"target"}).help("Copy every monic the source holds"),
          Arg::opt("from", &MonicClone::from).required().help("The endpoint to copy FROM"),
          Arg::opt("to", &MonicClone::to).help("The endpoint to copy INTO (auto-detected from the session if omitted)"),
          Arg::flag("overwrite", &MonicClone::overwrite).help("Replace destination records instead of keeping them"),
      });
  return f;
}

int verb_run(const MonicClone&, const Invocation&) { return not_provided_yet("endpoint monic clone"); }

}  // namespace qel::cli
