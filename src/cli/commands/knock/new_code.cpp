// `qel knock new-code`: mint an invite code to hand out.
#include "cli/commands/knock/defs_knock.hpp"
#include "cli/commands/knock/knock_args.hpp"
#include "cli/commands/knock/knock_codes.hpp"

namespace qel::cli {

using argparse::Arg;

// Declares the options for minting an invite code and hands the parsed values to cmd_new_code,
// which does all the work. The form marks nothing as required, so a bare command line parses and
// any refusal has to come from that call. Subnet names accumulate across commas and repeats:
// --subnet a,b --subnet c yields a, b and c.
const argparse::Form<KnockNewCode>& verb_form(std::type_identity<KnockNewCode>) {
  static const auto f = argparse::form<KnockNewCode>(
      argparse::cmd("new-code").about("Mint an invite code that grants the named surfaces when redeemed"),
      {
          Arg::opt("surfaces", &KnockNewCode::surfaces)
              .value_name(knock::surfaces_value)
              .help("Surfaces the code grants: a comma list, or ALL. Case is ignored; an unrecognised name is "
                    "refused and the known ones are listed"),
          Arg::flag("for_node", &KnockNewCode::for_node).help("Mint a NODE-target code (engine room only)"),
          Arg::flag("admit_node", &KnockNewCode::admit_node)
              .help("Acknowledge that redeeming this code admits the redeemer's whole MACHINE. Required when "
                    "the code grants a surface that carries no proven sender, because such a surface can only "
                    "bind a node subject"),
          Arg::opt("subnet", &KnockNewCode::subnet)
              .value_name("NAME[,NAME…]")
              .multi()
              .delimiter(',')
              .help("Which of your subnets to seal the code to — a comma list, or repeat the flag. OMIT IT to "
                    "seal for every subnet you belong to, which is the default. A redeemer must share one of "
                    "the sealed subnets to read the code's route at all, so naming fewer narrows who can redeem"),
          Arg::opt("monic", &KnockNewCode::monic)
              .value_name("MESSAGE")
              .help("Record a standing note about whoever redeems this code, imparted into your own mind when "
                    "they do"),
      });
  return f;
}

// for_node and admit_node are neighbouring flags of the same kind, so swapping them would still
// compile while exchanging a node-target code with the acknowledgement of admitting a machine.
// Keep the order in step with cmd_new_code.
int verb_run(const KnockNewCode& c, const Invocation&) {
  return knock::cmd_new_code(c.surfaces, c.for_node, c.admit_node, c.subnet, c.monic);
}

}  // namespace qel::cli
