// `qel endpoint access open`: delete an endpoint's restriction entirely.
#include "cli/commands/endpoint/defs_endpoint.hpp"
#include "cli/core/verdicts.hpp"

namespace qel::cli {

using argparse::Arg;

const argparse::Form<EndpointAccessOpen>& verb_form(std::type_identity<EndpointAccessOpen>) {
  static const auto f = argparse::form<EndpointAccessOpen>(
      argparse::cmd("open").about("Delete an endpoint's restriction entirely — back to default-open"),
      {Arg::pos("endpoint", 1, &EndpointAccessOpen::endpoint).required()});
  return f;
}

int verb_run(const EndpointAccessOpen&, const Invocation&) { return not_provided_yet("endpoint access open"); }

}  // namespace qel::cli
