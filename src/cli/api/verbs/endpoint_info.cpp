// `qel api endpoint-info`: an endpoint's identity and whereabouts as JSON.
#include "cli/api/api_dispatch.hpp"
#include "cli/api/api_endpoint_info.hpp"
#include "cli/api/verbs/api_verbs.hpp"

namespace qel::cli {

using argparse::Arg;

const argparse::Form<ApiEndpointInfo>& verb_form(std::type_identity<ApiEndpointInfo>) {
  static const auto f = argparse::form<ApiEndpointInfo>(
      argparse::cmd("endpoint-info")
          .about("Emit an endpoint's identity, where it runs, and which node (if any) is driving it, as JSON. With "
                 "no id, reports the caller's own endpoint (like whoami); an explicit id reports that endpoint. "
                 "Read-only"),
      {Arg::pos("id", 1, &ApiEndpointInfo::id).help("The endpoint id to report on. Omit to self-resolve the caller's perch")});
  return f;
}

int verb_run(const ApiEndpointInfo& e, const api::ApiInvocation& inv) {
  return api::with_context(inv, [&](const api::ApiContext&) { return api::endpoint_info(e.id); });
}

}  // namespace qel::cli
