// `qel endpoint role`: show or set the endpoint's durable role, stored in its mind.
#include "cli/commands/endpoint/defs_endpoint.hpp"
#include "cli/core/verdicts.hpp"

namespace qel::cli {

using argparse::Arg;

const argparse::Form<EndpointRole>& verb_form(std::type_identity<EndpointRole>) {
  static const auto f = argparse::form<EndpointRole>(
      argparse::cmd("role").about(
          "Show or set the endpoint's durable **role** — a broad statement of purpose stored in the mind "
          "(`tracked/agents/<id>/live-role.md`), which replicates with the agent and renders FIRST at "
          "start-transition context injection. Bare `role` prints the current role; `--overwrite <file>` "
          "replaces it from a file. This is the **sole writer** of the role — no automated path (reconcile "
          "/ echo-commune / signoff) ever mutates it"),
      {
          Arg::opt("id", &EndpointRole::id).help(local_endpoint_id_help),
          Arg::opt("overwrite", &EndpointRole::overwrite)
              .parser(argparse::path_parser)
              .help("Replace the role with the contents of <file> (the only writer)"),
      });
  return f;
}

int verb_run(const EndpointRole&, const Invocation&) { return not_provided_yet("endpoint role"); }

}  // namespace qel::cli
