// `qel api capability`: the adapter's declared capability.
#include "cli/api/verbs/api_verbs.hpp"

namespace qel::cli {

const argparse::Form<ApiCapability>& verb_form(std::type_identity<ApiCapability>) {
  static const auto f = argparse::form<ApiCapability>(
      argparse::cmd("capability").about("Print the adapter's declared capability (`hostable_types`)"), {});
  return f;
}

int verb_run(const ApiCapability&, const api::ApiInvocation& inv) { return api::not_provided(inv); }

}  // namespace qel::cli
