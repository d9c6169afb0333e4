// `qel api seal describe`: a seal record's fields for its token.
#include "cli/api/verbs/api_verbs.hpp"
#include "cli/api/verbs/seal_render.hpp"

namespace qel::cli {

using argparse::Arg;

const argparse::Form<SealDescribe>& verb_form(std::type_identity<SealDescribe>) {
  static const auto f = argparse::form<SealDescribe>(
      argparse::cmd("describe")
          .about("Print the seal record's fields (token, content hash, minter, mint timestamp, ceremony kind) for a "
                 "token. Read-only"),
      {Arg::pos("token", 1, &SealDescribe::token).required().help("The seal token to describe")});
  return f;
}

namespace api {

int seal_describe(const std::string& token) {
  auto store = store::seal::load_store();
  auto labels = describe_node_labels();
  if (auto refusal = token_refusal(store, token)) return seal::print_output(*refusal);
  return seal::print_output({render_record(*store.find(token), RenderMode::Describe, labels), 0, {}});
}

}  // namespace api

int verb_run(const SealDescribe& r, const api::ApiInvocation&) { return api::seal_describe(r.token); }

}  // namespace qel::cli
