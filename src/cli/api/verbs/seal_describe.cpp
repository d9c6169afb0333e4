// `qel api seal describe`: a seal record's fields for its token.
#include "cli/api/verbs/api_verbs.hpp"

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

int verb_run(const SealDescribe&, const api::ApiInvocation& inv) { return api::not_provided(inv); }

}  // namespace qel::cli
