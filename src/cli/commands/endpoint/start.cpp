// `qel endpoint start`: start a NEW session on an endpoint that already exists.
#include "cli/commands/endpoint/cmd_endpoint_create.hpp"
#include "cli/commands/endpoint/defs_endpoint.hpp"

namespace qel::cli {

using argparse::Arg;

// Only the id is required. The form supplies no default for --adapter or --cwd, so falling back to
// the remembered adapter and folder is not settled at parse time. The DIR value name changes only
// how the option is shown in help.
const argparse::Form<EndpointStart>& verb_form(std::type_identity<EndpointStart>) {
  static const auto f = argparse::form<EndpointStart>(
      argparse::cmd("start")
          .about("Start a NEW session on an endpoint that already exists")
          .more("Lands on the endpoint's most-recent adapter in its most-recent project folder — never on the "
                "folder you happen to be standing in. `--adapter` / `--cwd` override this run AND become the new "
                "remembered defaults. An UNKNOWN id is refused rather than minted (that is **create**'s job); the "
                "sibling verbs are **resume** (its latest session), **wake** (an endpoint that is only resting, "
                "not offline), and `qel go <id>` (start-and-attach, whatever state it is in)."),
      {
          Arg::pos("id", 1, &EndpointStart::id).required().help("The endpoint id to start a new session on"),
          Arg::opt("adapter", &EndpointStart::adapter)
              .help("Run this session under a different harness adapter, and remember it as the endpoint's adapter "
                    "from now on"),
          Arg::opt("cwd", &EndpointStart::cwd)
              .value_name("DIR")
              .help("Run this session in a different project folder, and remember it as the endpoint's folder from now "
                    "on"),
      });
  return f;
}

// Both overrides travel with the id in one call, so cmd_endpoint_start can tell what was given on
// this run from what has to be looked up. Nothing is checked or remembered at this level, and its
// result becomes the command's exit code.
int verb_run(const EndpointStart& c, const Invocation&) { return cmd_endpoint_start(c.id, c.adapter, c.cwd); }

}  // namespace qel::cli
