// `qel seal mint`: a decision seal over the text on standard input.
#include "cli/core/commands.hpp"
#include "cli/core/verdicts.hpp"

namespace qel::cli {

using argparse::Arg;

const argparse::Form<SealMint>& verb_form(std::type_identity<SealMint>) {
  static const auto f = argparse::form<SealMint>(
      argparse::cmd("mint").about(
          "Mint a decision seal: the text to seal arrives on stdin, the TOTP ceremony runs at the minter's "
          "attached controller, and the minted token prints to stdout. Exit 0 only when the ceremony admitted"),
      {
          Arg::opt("minter", &SealMint::minter).help("The minter endpoint (auto-detected from the session if omitted)"),
          Arg::opt("subnet", &SealMint::subnet).help("The binding subnet (defaults to the minter's anchor subnet)"),
          // The `;;` shortform's asynchronous dispatch has no caller left to read the exit
          // code, so it asks for the outcome to be recorded instead.
          Arg::flag("from_shortform", &SealMint::from_shortform)
              .hidden()
              .help("Record this mint's outcome into DISPATCH_RESULTS — set by the `;;` shortform's async "
                    "dispatch, which has no caller left to read an exit code (releases#22 W4)"),
      });
  return f;
}

int verb_run(const SealMint&, const Invocation&) { return not_provided_yet("seal mint"); }

}  // namespace qel::cli
