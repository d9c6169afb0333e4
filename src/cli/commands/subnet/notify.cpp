// `qel subnet notify`: issue a subnet-wide user notification.
#include "cli/commands/subnet/defs_subnet.hpp"
#include "cli/core/verdicts.hpp"

namespace qel::cli {

using argparse::Arg;

const argparse::Form<SubnetNotify>& verb_form(std::type_identity<SubnetNotify>) {
  static const auto f = argparse::form<SubnetNotify>(
      argparse::cmd("notify")
          .about("Issue a subnet-wide user notification")
          .more("Produced into the replicated notification spool and first-fired at the user's "
                "most-recently-active endpoint in that subnet. Body from the trailing arg, or stdin when "
                "omitted. Targets the calling endpoint's ANCHOR subnet unless `--target` names another (M8 "
                "decision 25: no resolvable anchor + no `--target` = refuse)."),
      {
          Arg::pos("body", 1, &SubnetNotify::body).help("Notification body (read from stdin when omitted)"),
          Arg::opt("target", &SubnetNotify::target)
              .help("Target subnet (defaults to the calling endpoint's anchor subnet)"),
          Arg::opt("from", &SubnetNotify::from).help("Issuer endpoint id (auto-detected from session if omitted)"),
      });
  return f;
}

int verb_run(const SubnetNotify&, const Invocation&) { return not_provided_yet("subnet notify"); }

}  // namespace qel::cli
