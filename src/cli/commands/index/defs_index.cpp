// One line per top-level command whose arguments or subcommands are added to the
// names and help texts of the top level.
#include "cli/api/defs_api.hpp"
#include "cli/commands/adapter/defs_adapter.hpp"
#include "cli/commands/endpoint/defs_endpoint.hpp"
#include "cli/commands/grant_notif/defs_grant_notif.hpp"
#include "cli/commands/knock/defs_knock.hpp"
#include "cli/commands/node/defs_node.hpp"
#include "cli/commands/node/defs_node_access.hpp"
#include "cli/commands/send/defs_msg.hpp"
#include "cli/commands/serve/defs_serve.hpp"
#include "cli/commands/subnet/defs_subnet.hpp"
#include "cli/commands/update_docs/defs_update_docs.hpp"
#include "cli/core/commands.hpp"
#include "cli/core/defs.hpp"

namespace qel::cli {

namespace {

// A command whose arguments are all bound in its own form.
template <class Rec>
void args_of(argparse::CmdDef& c) {
  c.args = form_of<Rec>().def.args;
}

// A group whose verbs are listed by its record.
template <class Action>
void verbs_of(argparse::CmdDef& c) {
  c.subs = verb_defs<Action>();
}

}  // namespace

std::span<const defs::GroupDefiner> defs::group_definers() {
  static const defs::GroupDefiner definers[] = {
      {"send", args_of<Send>},
      {"ring", args_of<Ring>},
      {"seal", verbs_of<SealAction>},
      {"ready", args_of<Ready>},
      {"how-to", args_of<HowTo>},
      {"rc", args_of<Rc>},
      {"go", args_of<Go>},
      {"grant", verbs_of<GrantAction>},
      {"shell", verbs_of<ShellAction>},
      {"notif", define_notif},
      {"update", define_update},
      {"docs", define_docs},
      {"fetch", args_of<Fetch>},
      {"install", args_of<Install>},
      {"node", define_node},
      {"knock", define_knock},
      {"spool-audit", args_of<SpoolAudit>},
      {"subnet", define_subnet},
      {"endpoint", define_endpoint},
      {"adapter", define_adapter},
      {"serve", define_serve},
      {"msg", define_msg},
      {"api", define_api},
      // After the node group, whose `access` it completes.
      {"node", define_node_access},
  };
  return definers;
}

}  // namespace qel::cli
