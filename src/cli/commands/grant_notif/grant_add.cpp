// `qel grant add <capability> <agent>`: record a grant.
#include "cli/core/commands.hpp"
#include "cli/core/verdicts.hpp"

namespace qel::cli {

using argparse::Arg;

const argparse::Form<GrantAdd>& verb_form(std::type_identity<GrantAdd>) {
  static const auto f = argparse::form<GrantAdd>(
      argparse::cmd("add").about(
          "Record a grant: `agent` may exercise `capability` on this node. Refuses the reserved deferred "
          "capability ids (remote-exec, instantiate-anywhere) — their gate refuses unconditionally, so a row "
          "would only be a footgun-in-waiting"),
      {
          Arg::pos("capability", 1, &GrantAdd::capability)
              .required()
              .help("The gated capability id (e.g. spawn-shell, owner-shutdown)"),
          Arg::pos("agent", 2, &GrantAdd::agent).required().help("The subject agent (endpoint id)"),
          Arg::opt("qualifier", &GrantAdd::qualifier)
              .help("Narrower target within the node (e.g. the shell-adapter name for spawn-shell). Omitted = "
                    "the node-wide row; the two never match each other"),
      });
  return f;
}

int verb_run(const GrantAdd&, const Invocation&) { return not_provided_yet("grant add"); }

}  // namespace qel::cli
