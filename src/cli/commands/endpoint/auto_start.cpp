// `qel endpoint auto-start`: replay this endpoint at every daemon start.
#include "cli/commands/endpoint/cmd_endpoint_create.hpp"
#include "cli/commands/endpoint/defs_endpoint.hpp"

namespace qel::cli {

using argparse::Arg;

const argparse::Form<EndpointAutoStart>& verb_form(std::type_identity<EndpointAutoStart>) {
  static const auto f = argparse::form<EndpointAutoStart>(
      argparse::cmd("auto-start")
          .about("Replay this endpoint at every daemon start")
          .more("Records a startup default: the daemon brings the endpoint up (a fresh session, on its remembered "
                "adapter and folder) every time it starts, until you turn it off with `--off`. One entry per "
                "endpoint id — setting it again replaces the prior one. An endpoint that fails to come up logs the "
                "failure and never blocks the daemon."),
      {
          Arg::pos("id", 1, &EndpointAutoStart::id).required().help("The endpoint id to auto-start"),
          Arg::flag("off", &EndpointAutoStart::off).help("Stop auto-starting this endpoint (remove its startup default)"),
      });
  return f;
}

int verb_run(const EndpointAutoStart& c, const Invocation&) { return cmd_endpoint_auto_start(c.id, c.off); }

}  // namespace qel::cli
