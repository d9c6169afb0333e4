// `qel knock redeem <code>`: present an invite code you were given.
#include "cli/commands/knock/defs_knock.hpp"
#include "cli/commands/knock/knock_codes.hpp"

namespace qel::cli {

using argparse::Arg;

// Reads an invite code and the two direction flags, then leaves the redemption to cmd_redeem. Only
// the code is required by the form.
const argparse::Form<KnockRedeem>& verb_form(std::type_identity<KnockRedeem>) {
  static const auto f = argparse::form<KnockRedeem>(
      argparse::cmd("redeem").about("Present an invite code you were given"),
      {
          Arg::pos("code", 1, &KnockRedeem::code).required().help("The code"),
          Arg::flag("send_only", &KnockRedeem::send_only)
              .help("Take the reach the code grants, and deliberately not the reverse. Required unless you "
                    "choose --send-receive"),
          Arg::flag("send_receive", &KnockRedeem::send_receive)
              .help("Also open YOUR OWN side to the code's target, armed against this code before it is "
                    "presented and written only if the redemption is proven. A refusal disarms it; no answer "
                    "leaves it armed"),
      });
  return f;
}

// The form lets both direction flags, or neither, through, so cmd_redeem receives them separately;
// folding them into one value here would lose the difference between a missing choice and a
// contradictory one.
int verb_run(const KnockRedeem& c, const Invocation&) { return knock::cmd_redeem(c.code, c.send_only, c.send_receive); }

}  // namespace qel::cli
