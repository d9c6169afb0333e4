// `qel spool-audit <id>`: the hidden diagnostic read of a perch's spool taker-audit.
#include "cli/core/commands.hpp"
#include "cli/core/verdicts.hpp"

namespace qel::cli {

using argparse::Arg;

const argparse::Form<SpoolAudit>& verb_form(std::type_identity<SpoolAudit>) {
  static const auto f = argparse::form<SpoolAudit>(
      argparse::cmd("spool-audit")
          .hidden()
          .about("Debug read of a perch's spool taker-audit (W5, REQ-SPOOL-TAKE-AUDIT): every retained row "
                 "with WHO took it (leg + sid + pid + take wall-ms). Hidden — a diagnostic surface, not a "
                 "public verb (so no docs-drift)"),
      {
          // Its own --json stands in for the global one, which it therefore does not get.
          Arg::pos("id", 1, &SpoolAudit::id).required().help("The endpoint id whose spool to read"),
          Arg::flag("json", &SpoolAudit::json).help("Emit the audit rows as JSON (default: a human table)"),
      });
  return f;
}

int verb_run(const SpoolAudit&, const Invocation&) { return not_provided_yet("spool-audit"); }

}  // namespace qel::cli
