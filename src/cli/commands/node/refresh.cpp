// `qel node refresh`: restart the daemon's coordinator in place.
#include "cli/commands/node/defs_node.hpp"
#include "cli/core/verdicts.hpp"

namespace qel::cli {

const argparse::Form<NodeRefresh>& verb_form(std::type_identity<NodeRefresh>) {
  static const auto f = argparse::form<NodeRefresh>(
      argparse::cmd("refresh").about(
          "Restart the daemon's coordinator process in place — no binary change, no stop/start. Hosted terminals "
          "and the network layer keep running untouched; only the coordinator cycles. The recovery verb for a "
          "stuck coordinator (e.g. endpoint bringup wedged) that previously needed a full `daemon stop`/`start` "
          "killing every hosted session"),
      {});
  return f;
}

int verb_run(const NodeRefresh&, const Invocation&) { return not_provided_yet("node refresh"); }

}  // namespace qel::cli
