// `qel endpoint access revoke`: drop a node's ALLOW rules from an endpoint's chain.
#include "cli/commands/endpoint/defs_endpoint.hpp"
#include "cli/commands/endpoint/access/access_rules.hpp"
#include "cli/core/output.hpp"
#include "proto/oneline.hpp"
#include "store/access/access_changes.hpp"

namespace qel::cli {

using argparse::Arg;

const argparse::Form<EndpointAccessRevoke>& verb_form(std::type_identity<EndpointAccessRevoke>) {
  static const auto f = argparse::form<EndpointAccessRevoke>(
      argparse::cmd("revoke").about(
          "Drop a node's ALLOW rules from an endpoint's chain. Never widens: it deletes those rules and "
          "touches nothing else, so removing the last one leaves the endpoint on the mode `allow` set — "
          "closed, refusing every unsolicited sender it has no rule for. `open` is the widening verb"),
      {
          Arg::pos("endpoint", 1, &EndpointAccessRevoke::endpoint).required(),
          Arg::pos("node", 2, &EndpointAccessRevoke::node).required(),
      });
  return f;
}

int verb_run(const EndpointAccessRevoke& a, const Invocation&) {
  auto node = resolve_node_subject(a.node);
  if (!node) {
    print_hint_line(node.error());
    return 1;
  }
  bool revoked = false;
  bool locked = false;
  store::AccessStore after;
  auto change = [&](store::AccessStore& s) -> qel::Result<bool, std::string> {
    revoked = store::access::revoke_node(s, a.endpoint, *node);
    if (!revoked) return false;
    locked = store::access::endpoint_locked_down(s, a.endpoint);
    after = s;
    return true;
  };
  if (auto r = store::access::modify(change); !r) return report_update_failure(r.error()) ? 1 : 0;
  if (!revoked) {
    proto::oneline::emit("ACCESS_NOT_LISTED:" + a.endpoint + ":" + *node + " (nothing revoked)");
    return 1;
  }
  proto::oneline::emit("ACCESS_REVOKE:" + a.endpoint + ":" + *node);
  if (locked)
    for (const auto& line : locked_endpoint_lines(a.endpoint, discover_still_allowed(after, a.endpoint, *node)))
      print_hint_line(line);
  return 0;
}

}  // namespace qel::cli
