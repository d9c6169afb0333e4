// One line per command or group whose definitions live in a defs_<group>.cpp file.
#include "cli/core/defs.hpp"
#include "cli/commands/adapter/defs_adapter.hpp"
#include "cli/api/defs_api.hpp"
#include "cli/commands/endpoint/defs_endpoint.hpp"
#include "cli/commands/send/defs_msg.hpp"
#include "cli/commands/node/defs_node_access.hpp"
#include "cli/commands/serve/defs_serve.hpp"
#include "cli/commands/subnet/defs_subnet.hpp"
#include "cli/commands/fetch_install/defs_fetch_install.hpp"
#include "cli/commands/grant_notif/defs_grant_notif.hpp"
#include "cli/commands/knock/defs_knock.hpp"
#include "cli/commands/node/defs_node.hpp"
#include "cli/commands/rc_go/defs_rc_go.hpp"
#include "cli/commands/ready/defs_seal_ready.hpp"
#include "cli/commands/shell/defs_shell.hpp"
#include "cli/commands/update_docs/defs_update_docs.hpp"

namespace qel::cli::defs {

std::span<const GroupDefiner> group_definers() {
  static const GroupDefiner definers[] = {
      {"send", define_send},
      {"ring", define_ring},
      {"seal", define_seal},
      {"ready", define_ready},
      {"how-to", define_how_to},
      {"rc", define_rc},
      {"go", define_go},
      {"grant", define_grant},
      {"shell", define_shell},
      {"notif", define_notif},
      {"update", define_update},
      {"docs", define_docs},
      {"fetch", define_fetch},
      {"install", define_install},
      {"node", define_node},
      {"knock", define_knock},
      {"spool-audit", define_spool_audit},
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

}  // namespace qel::cli::defs
