// `qel endpoint access deny`: refuse a subject for an endpoint.
#include "cli/commands/endpoint/access/rule_help.hpp"
#include "cli/commands/endpoint/defs_endpoint.hpp"
#include "cli/commands/endpoint/access/access_rules.hpp"
#include "cli/core/output.hpp"
#include "cli/core/verdicts.hpp"
#include "store/trust/access_changes.hpp"

namespace qel::cli {

using argparse::Arg;
using R = EndpointAccessDeny;
namespace help = endpoint_access_help;

const argparse::Form<R>& verb_form(std::type_identity<R>) {
  static const auto f = argparse::form<R>(
      argparse::cmd("deny").about("Refuse a subject for an endpoint. Same subject/surface flags as `allow`"),
      help::with_subject<R>(
          {
              Arg::pos("endpoint", 1, &R::endpoint).required().help("The endpoint whose rule chain this rule joins"),
              Arg::opt("surfaces", &R::surfaces).value_name("S1,S2|ALL").help(help::surfaces),
          },
          {
              Arg::opt("origin", &R::origin)
                  .value_name("user|agent")
                  .help("Restrict the rule to one caller class: `user` or `agent`"),
              Arg::flag("admit_node", &R::admit_node),
          }));
  return f;
}

int verb_run(const R& a, const Invocation&) {
  AccessEdit edit;
  edit.endpoint = a.endpoint;
  edit.engine_room_caller = is_engine_room_caller();
  edit.remove = false;
  edit.refusing = true;
  edit.surfaces = a.surfaces;
  edit.subject_endpoint = a.subject_endpoint;
  edit.subject_node = a.subject_node;
  edit.any_of = a.any_of;
  edit.origin = a.origin;
  edit.admit_node = a.admit_node;
  return edit_access_rule(edit) ? 1 : 0;
}

}  // namespace qel::cli
