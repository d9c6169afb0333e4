// `qel endpoint create`: mint a NEW endpoint; its sessions come from start, resume and go.
#include "cli/commands/endpoint/cmd_endpoint_create.hpp"
#include "cli/commands/endpoint/defs_endpoint.hpp"

namespace qel::cli {

using argparse::Arg;

const argparse::Form<EndpointCreate>& verb_form(std::type_identity<EndpointCreate>) {
  static const auto f = argparse::form<EndpointCreate>(
      argparse::cmd("create")
          .about("Create a NEW endpoint (no session yet: start one with `qel endpoint start <id>` or `qel go <id>`)")
          .more("The only way an endpoint is minted. The adapter and working directory recorded here become the "
                "endpoint's session defaults — every later **start** lands on them unless told otherwise. The "
                "anchor subnet is assigned here and is permanent (the cross-subnet move is `fork`). An id that "
                "already exists is REFUSED: bring the existing one up with **start**, or go straight to it with "
                "`qel go <id>`."),
      {
          Arg::pos("new_id", 1, &EndpointCreate::new_id).required().help("The new endpoint's id (charset: alphanumeric, `-`, `_`)"),
          Arg::opt("subnet", &EndpointCreate::subnet)
              .help("Home this endpoint to a named subnet. Required on a node that holds more than one subnet (the "
                    "anchor is "
                    "assigned at creation and is permanent); the sole subnet is used automatically when there is one"),
          Arg::opt("adapter", &EndpointCreate::adapter)
              .help("The harness adapter to host: `<adapter>[:profile]` (must be a registered `kind=\"harness\"` "
                    "adapter on "
                    "this node). Omit on a node that has exactly one registered harness adapter"),
          Arg::opt("cwd", &EndpointCreate::cwd)
              .value_name("DIR")
              .help("The project folder the harness runs in (defaults to the directory this command is run from)"),
      });
  return f;
}

int verb_run(const EndpointCreate& c, const Invocation&) { return cmd_endpoint_create(c.new_id, c.subnet, c.adapter, c.cwd); }

}  // namespace qel::cli
