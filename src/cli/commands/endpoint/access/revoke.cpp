// `qel endpoint access revoke`: drop a node's ALLOW rules from an endpoint's chain.
#include "cli/commands/endpoint/defs_endpoint.hpp"
#include "cli/core/verdicts.hpp"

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

int verb_run(const EndpointAccessRevoke&, const Invocation&) { return not_provided_yet("endpoint access revoke"); }

}  // namespace qel::cli
