// `qel api seal verify`: content on standard input checked against a seal.
#include "cli/api/verbs/api_verbs.hpp"

namespace qel::cli {

using argparse::Arg;

const argparse::Form<SealVerify>& verb_form(std::type_identity<SealVerify>) {
  static const auto f = argparse::form<SealVerify>(
      argparse::cmd("verify")
          .about("Verify content against a seal: the content arrives on **stdin**, its hash is recomputed over the "
                 "exact bytes received, and the verdict is BOUND or NOT-BOUND with the record's fields. Exit 0 only "
                 "when BOUND. With no content on stdin this refuses and points at `describe`"),
      {Arg::pos("token", 1, &SealVerify::token).required().help("The seal token to verify against")});
  return f;
}

int verb_run(const SealVerify&, const api::ApiInvocation& inv) { return api::not_provided(inv); }

}  // namespace qel::cli
