// `qel subnet create`: mint a fresh subnet and print its joining material.
#include "cli/commands/subnet/defs_subnet.hpp"
#include "cli/core/verdicts.hpp"

namespace qel::cli {

using argparse::Arg;

const argparse::Form<SubnetCreate>& verb_form(std::type_identity<SubnetCreate>) {
  static const auto f = argparse::form<SubnetCreate>(
      argparse::cmd("create")
          .about("Mint a fresh subnet and print its joining material")
          .more("This node becomes the sole seed-holder. Mints BOTH subnet keys — the member key (current "
                "6-digit code, `otpauth://` URI, terminal QR) and the admin key, whose provisioning material "
                "is shown HERE AND NOWHERE ELSE, EVER: scan it now or the subnet has no admin authority. Also "
                "states the subnet's control-surface mode — asked with no preselection unless "
                "`--open`/`--closed` says it outright. Gated behind OS elevation (the seed-reveal path)."),
      {
          Arg::pos("name", 1, &SubnetCreate::name).required().help("The new subnet's name"),
          Arg::flag("open", &SubnetCreate::open)
              .conflicts({"closed"})
              .help("Unlisted subjects are ALLOWED on every control surface (today's fleet posture). Skips the "
                    "mode question — for scripted creation"),
          Arg::flag("closed", &SubnetCreate::closed)
              .help("Unlisted subjects are BLOCKED unless an explicit rule allows. Skips the mode question — "
                    "for scripted creation"),
      });
  return f;
}

int verb_run(const SubnetCreate&, const Invocation&) { return not_provided_yet("subnet create"); }

}  // namespace qel::cli
