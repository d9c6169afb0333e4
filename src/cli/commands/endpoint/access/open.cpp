// `qel endpoint access open`: delete an endpoint's restriction entirely.
#include "cli/commands/endpoint/defs_endpoint.hpp"
#include "cli/commands/endpoint/access/access_rules.hpp"
#include "cli/core/output.hpp"
#include "proto/oneline.hpp"
#include "store/access/access_changes.hpp"

namespace qel::cli {

using argparse::Arg;

const argparse::Form<EndpointAccessOpen>& verb_form(std::type_identity<EndpointAccessOpen>) {
  static const auto f = argparse::form<EndpointAccessOpen>(
      argparse::cmd("open").about("Delete an endpoint's restriction entirely — back to default-open"),
      {Arg::pos("endpoint", 1, &EndpointAccessOpen::endpoint).required()});
  return f;
}

int verb_run(const EndpointAccessOpen& a, const Invocation&) {
  bool forgot = false;
  auto change = [&](store::AccessStore& s) -> qel::Result<bool, std::string> {
    forgot = store::access::forget_endpoint(s, a.endpoint);
    return forgot;
  };
  if (auto r = store::access::modify(change); !r) return report_update_failure(r.error()) ? 1 : 0;
  if (!forgot) {
    proto::oneline::emit("ACCESS_ALREADY_OPEN:" + a.endpoint + " (no restriction existed)");
    return 0;
  }
  proto::oneline::emit("ACCESS_OPEN:" + a.endpoint + " (back to default-open)");
  return 0;
}

}  // namespace qel::cli
