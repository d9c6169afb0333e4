// `qel knock approve <id>`: grant what a waiting knock asked for, or exactly the
// surfaces named.
#include "cli/commands/knock/defs_knock.hpp"
#include "cli/commands/knock/knock_args.hpp"
#include "cli/core/verdicts.hpp"

namespace qel::cli {

using argparse::Arg;

const argparse::Form<KnockApprove>& verb_form(std::type_identity<KnockApprove>) {
  static const auto f = argparse::form<KnockApprove>(
      argparse::cmd("approve").about("Approve a waiting knock"),
      {
          Arg::pos("id", 1, &KnockApprove::id).required().help(knock::id_help),
          Arg::opt("surfaces", &KnockApprove::surfaces)
              .value_name("S1,S2")
              .help("Grant exactly these surfaces (comma list). Omit with --approve-requested to grant what "
                    "was asked for. Case is ignored; an unrecognised name is refused and the known ones are "
                    "listed"),
          Arg::flag("approve_requested", &KnockApprove::approve_requested)
              .conflicts({"surfaces"})
              .help("Grant precisely what the knock requested"),
          Arg::flag("admit_node", &KnockApprove::admit_node)
              .help("Confirm a grant that admits the knocker's whole machine — needed when a requested surface "
                    "carries no proven sender"),
          Arg::opt("monic", &KnockApprove::monic)
              .value_name("MESSAGE")
              .help("Record a standing note about the knocker in your own mind, imparted when the approval "
                    "lands. A note you already hold about them wins — it is kept and named rather than replaced"),
      });
  return f;
}

int verb_run(const KnockApprove&, const Invocation&) { return not_provided_yet("knock approve"); }

}  // namespace qel::cli
