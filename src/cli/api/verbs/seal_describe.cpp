// `qel api seal describe`: a seal record's fields for its token.
#include "cli/api/verbs/api_verbs.hpp"
#include "cli/api/verbs/seal_render.hpp"
#include "cli/core/output.hpp"
#include "proto/json.hpp"
#include "proto/json_codec.hpp"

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

int seal_describe(const std::string& token, bool json) {
  auto store = store::seal::load_store();
  auto labels = describe_node_labels();
  if (auto refusal = token_refusal(store, token)) return seal::print_output(*refusal);
  const auto& record = *store.find(token);
  if (json) {
    // The record's own fields, as the seal store keeps them, for a script to read.
    auto doc = proto::json::write_record(record, store::SealRecord::json_def());
    return seal::print_output({json_text(proto::json::JsonValue(doc)), 0, {}});
  }
  return seal::print_output({render_record(record, RenderMode::Describe, labels), 0, {}});
}

}  // namespace api

int verb_run(const SealDescribe& r, const api::ApiInvocation& inv) { return api::seal_describe(r.token, inv.json); }

}  // namespace qel::cli
