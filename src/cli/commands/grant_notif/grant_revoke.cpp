// `qel grant revoke <capability> <agent>`: remove the exact grant row.
#include "cli/core/commands.hpp"
#include "cli/core/output.hpp"
#include "proto/oneline.hpp"
#include "store/trust/grants.hpp"
#include "store/identity/node_key.hpp"

namespace qel::cli {

using argparse::Arg;

// Removes one grant row of this node, named by capability, agent, node key and qualifier together.
// The row is taken out of a loaded copy of the store, which is written back only if something was
// removed, so both a missing identity and a missing row leave the stored grants alone.
const argparse::Form<GrantRevoke>& verb_form(std::type_identity<GrantRevoke>) {
  static const auto f = argparse::form<GrantRevoke>(
      argparse::cmd("revoke").about(
          "Remove the exact grant row. Never widens or narrows neighbours: only the named (capability, agent, "
          "qualifier) tuple goes"),
      {
          Arg::pos("capability", 1, &GrantRevoke::capability).required(),
          Arg::pos("agent", 2, &GrantRevoke::agent).required(),
          Arg::opt("qualifier", &GrantRevoke::qualifier),
      });
  return f;
}

int verb_run(const GrantRevoke& g, const Invocation&) {
  auto node = store::identity::own_node_hex();
  if (!node) {
    proto::oneline::emit("GRANT_NO_IDENTITY: this node has no identity");
    return 1;
  }
  auto grants = store::grants::load_store();
  // The qualifier is passed on as typed or as an empty optional, never as the "*" that the
  // messages print for it. A false result returns before the save.
  if (!grants.revoke(g.capability, g.agent, *node, g.qualifier)) {
    proto::oneline::emit("GRANT_NOT_FOUND:" + g.capability + ":" + g.agent + ":" + g.qualifier.value_or("*") +
                   " (nothing revoked)");
    return 1;
  }
  // Until this succeeds the removal exists only in memory, so a failure is reported as GRANT_FAIL
  // and not as a revoke.
  if (auto s = store::grants::save_store(grants); !s) {
    proto::oneline::emit("GRANT_FAIL: " + s.error().text);
    return 1;
  }
  proto::oneline::emit("GRANT_REVOKE:" + g.capability + ":" + g.agent + ":" + g.qualifier.value_or("*"));
  return 0;
}

}  // namespace qel::cli
