// `qel subnet revoke`: revoke node(s) fleet-wide and rotate the subnet seed.
#include "cli/commands/subnet/defs_subnet.hpp"
#include "cli/core/verdicts.hpp"

namespace qel::cli {

using argparse::Arg;

const argparse::Form<SubnetRevoke>& verb_form(std::type_identity<SubnetRevoke>) {
  static const auto f = argparse::form<SubnetRevoke>(
      argparse::cmd("revoke")
          .about("Revoke node(s) fleet-wide and rotate the subnet seed")
          .more("The real revocation (vs `prune`'s local cleanup): writes a PROPAGATING roster tombstone now — "
                "so every member drops the node within a roster round — then schedules one seed rotation at "
                "the close of a coalescing window (default 1h); further revokes in the window join the same "
                "rotation (one epoch bump). Benign offliners auto-heal across the rotation (re-seed grace); "
                "the revoked node is locked out and must re-pair. Each target is a pubkey hex, an unambiguous "
                "prefix, or a label. Gated behind OS elevation."),
      {
          Arg::pos("nodes", 1, &SubnetRevoke::nodes)
              .multi()
              .required()
              .help("The identities to revoke: pubkey hex, unambiguous prefix, or label"),
          Arg::flag("force_rotate_seed", &SubnetRevoke::force_rotate_seed)
              .help("Rotate the seed immediately instead of at the window's close — the compromised-node path (a "
                    "benign offliner may then fall behind and must re-pair rather than re-seed)"),
      });
  return f;
}

int verb_run(const SubnetRevoke&, const Invocation&) { return not_provided_yet("subnet revoke"); }

}  // namespace qel::cli
