// `qel endpoint access`: the access roster, or one of its rule verbs.
#include "cli/commands/endpoint/access/access_roster.hpp"
#include "cli/commands/endpoint/defs_endpoint.hpp"
#include "platform/result.hpp"

namespace qel::cli {

using argparse::Arg;

const argparse::Form<EndpointAccess>& verb_form(std::type_identity<EndpointAccess>) {
  static const auto f = [] {
    auto form = argparse::form<EndpointAccess>(
        argparse::cmd("access")
            .subcommands(argparse::SubMode::Optional)
            .about("Access rules and posture, roster-first")
            .more("Bare `access` lists each ruled endpoint's access entities — the subnets, nodes, and endpoints "
                  "its rules name, grouped by type, each with its rule count (and, for a subnet or this machine, "
                  "its mode). Name an endpoint to scope the roster to it. The granular rule list is viewable only "
                  "per named ruled entity, through the drill-down flags. Rules are node-sovereign: viewing another "
                  "node's rules means running this on that node. `allow`/`revoke`/`open` edit as before."),
        {
      Arg::pos("endpoint", 1, &EndpointAccess::endpoint).help("Scope the roster to one target endpoint"),
      Arg::opt("endpoint_rules", &EndpointAccess::endpoint_rules).value_name("ID").help("Drill down: the rules naming this sender endpoint"),
      Arg::opt("node_rules", &EndpointAccess::node_rules)
          .value_name("NODE")
          .conflicts({"endpoint_rules"})
          .help("Drill down: the rules naming this origin node — its pubkey hex or a prefix of it, `self` for this "
                "node, or a node name"),
      Arg::opt("subnet_rules", &EndpointAccess::subnet_rules)
          .value_name("SUBNET")
          .conflicts({"endpoint_rules", "node_rules"})
          .help("Drill down: the rules naming this subnet"),
  });
    form.def.subs = verb_defs<EndpointAccessCommand>();
    return form;
  }();
  return f;
}

// The rule record only for a rule verb; bare `access` is the roster view.
qel::Result<EndpointAccess, argparse::ParseError> verb_read(std::type_identity<EndpointAccess>, argparse::Matches& m) {
  EndpointAccess r;
  QEL_TRY_VOID(form_of<EndpointAccess>().fill(m, r));
  QEL_TRY(action, optional_group<EndpointAccessCommand>(m, endpoint_access_has_subcommand,
                                                        parse_endpoint_access_command));
  r.action = std::move(action);
  return r;
}

int verb_run(const EndpointAccess& a, const Invocation& inv) {
  if (a.action) return run_verb(*a.action, inv);
  return cmd_endpoint_access_list(a.endpoint, a.endpoint_rules, a.node_rules, a.subnet_rules, inv.json);
}

}  // namespace qel::cli
