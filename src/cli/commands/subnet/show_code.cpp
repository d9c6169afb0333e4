// `qel subnet show-code`: show a subnet's current 6-digit pairing code (+ URI and QR).
#include "cli/commands/subnet/defs_subnet.hpp"
#include "cli/core/verdicts.hpp"

namespace qel::cli {

using argparse::Arg;

const argparse::Form<SubnetShowCode>& verb_form(std::type_identity<SubnetShowCode>) {
  static const auto f = argparse::form<SubnetShowCode>(
      argparse::cmd("show-code")
          .about("Show a subnet's current 6-digit pairing code (+ URI and QR)")
          .more("The re-provisioning surface: prints the same joining material as `create` — current code, "
                "`otpauth://` URI, terminal QR, expiry. Gated behind OS elevation (or read the code from your "
                "authenticator app). With no name the node's sole subnet is used; if it holds several, the "
                "name is required (never guessed)."),
      {
          Arg::pos("name", 1, &SubnetShowCode::name)
              .help("Which subnet's code to show. Required only when the node holds several"),
      });
  return f;
}

int verb_run(const SubnetShowCode&, const Invocation&) { return not_provided_yet("subnet show-code"); }

}  // namespace qel::cli
