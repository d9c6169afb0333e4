#include "cli/commands/ready/defs_seal_ready.hpp"

namespace qel::cli::defs {

using argparse::Arg;
using argparse::CmdDef;

void define_seal(CmdDef& seal) {
  CmdDef mint;
  mint.name = "mint";
  mint.help =
      "Mint a decision seal: the text to seal arrives on stdin, the TOTP ceremony runs at the minter's attached "
      "controller, and the minted token prints to stdout. Exit 0 only when the ceremony admitted";
  mint.args = {
      Arg::opt("minter").help("The minter endpoint (auto-detected from the session if omitted)"),
      Arg::opt("subnet").help("The binding subnet (defaults to the minter's anchor subnet)"),
      // The `;;` shortform's asynchronous dispatch has no caller left to read the exit
      // code, so it asks for the outcome to be recorded instead.
      Arg::flag("from_shortform")
          .hidden()
          .help("Record this mint's outcome into DISPATCH_RESULTS — set by the `;;` shortform's async dispatch, which "
                "has no caller left to read an exit code (releases#22 W4)"),
  };

  CmdDef enroll;
  enroll.name = "enroll-authenticator";
  enroll.help =
      "Enroll this node's platform authenticator (Windows Hello) into a subnet's security material, gated by the "
      "TOTP ceremony: the enrolled pubkey is what lets any member node verify FIDO2-ceremony seals from this node. "
      "Per node x subnet; records are immutable in v1, so an already-enrolled pair refuses by name. Exit 0 only when "
      "enrolled";
  enroll.args = {
      Arg::opt("endpoint").help(
          "The endpoint whose live session hosts the ceremony overlay (auto-detected from the session if omitted)"),
      Arg::opt("subnet").help("The binding subnet (defaults to the endpoint's anchor subnet)"),
  };

  seal.subs = {std::move(mint), std::move(enroll)};
}

void define_ready(CmdDef& ready) {
  ready.args = {
      Arg::pos("id", 1).required().help("This agent's perch id"),
      Arg::flag("once").help(
          "Run a single drain+receive cycle, then exit (one-shot fallback for harnesses that cannot host a "
          "long-running listener)"),
      Arg::opt("subnet").help(
          "Anchor subnet for a NEW endpoint (required on a multi-subnet node — the anchor is assigned at creation, "
          "never guessed)"),
  };
}

void define_how_to(CmdDef& how_to) {
  how_to.args = {
      Arg::pos("topic", 1).help("The topic to print (omit to list available topics)"),
  };
}

}  // namespace qel::cli::defs
