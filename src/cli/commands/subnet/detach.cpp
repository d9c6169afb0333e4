// `qel subnet detach`: stop serving a held subnet (the daemon keeps running).
#include "cli/commands/subnet/defs_subnet.hpp"
#include "cli/commands/subnet/subnet_cmds.hpp"

namespace qel::cli {

using argparse::Arg;

// The form is made on the first call and shared afterwards, so callers get a reference that stays
// valid. The type_identity argument is there only to pick this overload.
const argparse::Form<SubnetDetach>& verb_form(std::type_identity<SubnetDetach>) {
  static const auto f = argparse::form<SubnetDetach>(
      argparse::cmd("detach")
          .about("Stop serving a held subnet (the daemon keeps running)")
          .more("The membership (seed) stays on disk, but this node neither advertises into nor connects to "
                "the subnet — pairing responder, rendezvous meet, and registry gossip all skip it. Takes "
                "effect within one pump cadence; `qel subnet attach` reverses it."),
      {
          Arg::pos("name", 1, &SubnetDetach::name).required().help("The held subnet to stop serving"),
          Arg::flag("save", &SubnetDetach::save).help("Also persist as the startup default (survives daemon restarts)"),
      });
  return f;
}

// `true` sets the detached mark. The function is the one attach uses, so checks, messages and exit
// codes are the same for both verbs.
int verb_run(const SubnetDetach& c, const Invocation&) { return cmd_subnet_attach_detach(c.name, true, c.save); }

}  // namespace qel::cli
