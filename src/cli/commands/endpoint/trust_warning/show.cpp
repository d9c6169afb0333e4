// `qel endpoint trust-warning show`: the warning as this endpoint would be given it.
#include "cli/commands/endpoint/defs_endpoint.hpp"
#include "cli/core/output.hpp"
#include "store/trust/trust_warn.hpp"
#include "proto/json_build.hpp"

namespace qel::cli {

using argparse::Arg;

// The owner is the only argument and is optional, which lets the bare `trust-warning` command run
// this verb with a default-built TrustWarningShow.
const argparse::Form<TrustWarningShow>& verb_form(std::type_identity<TrustWarningShow>) {
  static const auto f = argparse::form<TrustWarningShow>(
      argparse::cmd("show")
          .about("Show the warning this endpoint would be given, as it would read")
          .more("Never gated: what an agent is told about strangers is exactly the thing worth being able to "
                "audit, whoever is asking."),
      {
          Arg::opt("owner", &TrustWarningShow::owner)
              .help("Whose warning to show (auto-detected from the session if omitted)"),
      });
  return f;
}

// Makes no call to trust_warning_needs_elevation, unlike `set` and `reset`, because it only reads.
// Failing to find an owner is the one case that exits 1.
int verb_run(const TrustWarningShow& c, const Invocation& inv) {
  auto owner = trust_warning_owner(c.owner);
  if (!owner) return 1;
  // An empty optional means the default advisory applies. This one value drives the sample, the
  // overridden flag and the wording, so they cannot disagree within a run.
  auto custom = store::trustwarn::read_override(*owner);
  const std::string sample = trust_warning_sample(custom);
  if (inv.json) {
    auto doc = proto::json::make_object();
    proto::json::set(doc, "owner", proto::json::make_string(*owner));
    proto::json::set(doc, "overridden", proto::json::make_bool(custom.has_value()));
    // The advisory field holds a string in both cases, with the default text filled in when there
    // is no override. A consumer has to read "overridden" to learn which of the two it got.
    proto::json::set(doc, "advisory",
                     proto::json::make_string(custom ? *custom : std::string(store::trustwarn::default_advisory())));
    proto::json::set(doc, "sample", proto::json::make_string(sample));
    print_stdout(json_text(doc) + "\n");
    return 0;
  }
  // The heading and the closing hint depend on the same condition: a custom advisory is followed
  // by the command that restores the default, and the default by the command that replaces it.
  std::string out = *owner + (custom ? " is given a CUSTOM advisory about strangers:\n"
                                     : " is given the default advisory about strangers:\n");
  out += "\n" + sample;  // the block ends in its own line feed
  out += custom ? "Restore the default (needs elevation): qel endpoint trust-warning reset --owner " + *owner + "\n"
                : "Replace the advisory (needs elevation): qel endpoint trust-warning set \"<advisory>\" --owner " +
                      *owner + "\n";
  print_stdout(out);
  return 0;
}

}  // namespace qel::cli
