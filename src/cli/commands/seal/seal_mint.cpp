// `qel seal mint`: a decision seal over the text on standard input, minted by the
// daemon's ceremony at the minter's attached controller.
#include "cli/commands/seal/seal_common.hpp"
#include "cli/core/commands.hpp"
#include "cli/core/output.hpp"
#include "cli/core/stdin_read.hpp"
#include "cli/route/roster_identity.hpp"
#include "client/brain_requests.hpp"
#include "proto/oneline.hpp"
#include "proto/text.hpp"

namespace qel::cli {

using argparse::Arg;

// The options are bound to SealMint's members, so parsing fills the very struct that seal_mint
// reads.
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

namespace {

// All of standard input; what was read before a read failure counts, invalid UTF-8 is
// no text.
std::string read_content() {
  std::string all = read_stdin_to_end();
  // Invalid UTF-8 and blank input both come back as an empty string, so the caller answers them
  // with the same NO_CONTENT line.
  if (!proto::text::is_valid_utf8(all)) return {};
  // Only the outer whitespace goes: "  ship it \n" is sealed as "ship it".
  return std::string(proto::text::trim(all));
}

// Standard input is read to its end before the minter is looked for, so a missing minter is
// reported only once the writer has closed its side.
int seal_mint(const SealMint& req) {
  std::string content = read_content();
  if (content.empty()) {
    proto::oneline::emit("SEAL_MINT_NO_CONTENT: seal mint takes the text to seal on stdin — nothing to seal");
    return 1;
  }
  std::optional<std::string> minter = req.minter;
  if (!minter) minter = roster::roster_identity();
  if (!minter || minter->empty()) {
    proto::oneline::emit("NO_SELF: seal mint needs a minter endpoint (--minter <id> or $VUN_SESSION_ID)");
    return 1;
  }
  // Defined after the minter check because a record is filed under the minter. The two refusals
  // above therefore leave no record, even with from_shortform set. Without that flag the call does
  // nothing.
  const auto refused = [&](std::string_view reason) {
    if (req.from_shortform) seal::record_dispatch(*minter, false, reason);
  };
  auto members = seal::member_subnets(seal::registry_snapshots(), *minter);
  auto subnet = seal::resolve_binding_subnet(req.subnet, seal::anchor_subnet(*minter), members, std::nullopt);
  if (!subnet) {
    proto::oneline::emit(seal::subnet_refusal_text(subnet.error()));
    // The record takes a fixed word, while the detail of the refusal goes only into the printed
    // line.
    refused("SEAL_SUBNET_UNRESOLVED");
    return 1;
  }
  seal::ensure_daemon_or_warn();
  auto reply = seal::run_ceremony([&](client::BrokerClient& b) {
    return client::seal_ceremony(b, *minter, *subnet, content, std::nullopt);
  });
  if (!reply) {
    using K = seal::CeremonyFailure::Kind;
    switch (reply.error().kind) {
      // This case returns by itself so that its own reason is recorded. The cases that break out
      // of the switch share the one reason recorded after it; returning from them early would lose
      // their record.
      case K::NoDaemon:
        proto::oneline::emit("SEAL_MINT_NO_DAEMON: cannot reach the daemon (" + reply.error().text + ") — nothing was minted");
        refused("SEAL_MINT_NO_DAEMON");
        return 1;
      case K::TimedOut:
      case K::Closed:
        proto::oneline::emit("SEAL_CEREMONY_UNREACHABLE: " + reply.error().why() + " — nothing was minted");
        break;
      case K::Request:
        proto::oneline::emit(reply.error().text);
        break;
    }
    refused("SEAL_CEREMONY_UNREACHABLE");
    return 1;
  }
  // The output is worked out before anything is recorded, so the record's success flag and the
  // exit status both come from the same code: 0 is recorded as success, any other code as failure.
  auto out = seal::mint_reply_output(*reply);
  if (req.from_shortform) seal::record_dispatch(*minter, out.code == 0, reply->outcome);
  return seal::print_output(out);
}

}  // namespace

int verb_run(const SealMint& req, const Invocation&) { return seal_mint(req); }

}  // namespace qel::cli
