// `qel api capability`: the adapter's declared capability.
#include "cli/api/api_dispatch.hpp"
#include "cli/api/api_entries.hpp"
#include "cli/api/verbs/api_verbs.hpp"

namespace qel::cli {

const argparse::Form<ApiCapability>& verb_form(std::type_identity<ApiCapability>) {
  static const auto f = argparse::form<ApiCapability>(
      argparse::cmd("capability").about("Print the adapter's declared capability (`hostable_types`)"), {});
  return f;
}

int verb_run(const ApiCapability&, const api::ApiInvocation& inv) {
  return api::with_context(inv, [](const api::ApiContext& ctx) { return api::capability(ctx.manifest_ptr()); });
}

}  // namespace qel::cli
