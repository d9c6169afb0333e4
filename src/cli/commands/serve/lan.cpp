// `qel serve lan`: start or stop the LAN bootstrap listener.
#include "cli/commands/serve/defs_serve.hpp"
#include "cli/commands/serve/serve_run.hpp"
#include "cli/core/output.hpp"

namespace qel::cli {

using argparse::Arg;

// bootstrap and stop exclude each other on the command line, and each names the other. An omitted
// port stays empty rather than taking a default here.
const argparse::Form<ServeLan>& verb_form(std::type_identity<ServeLan>) {
  static const auto f = argparse::form<ServeLan>(
      argparse::cmd("lan")
          .about(
              "Start or stop the LAN bootstrap listener — the opt-in, all-interfaces server that hands the qel binary "
              "to a machine that is not yet a node. It is NOT the docs server: it serves only "
              "`/bin/<triple>/qel[.exe]`, that file's `.release.json` sidecar, and `/install`, and the docs port stays "
              "loopback the whole time")
          .more("OFF BY DEFAULT and off again on every daemon restart. While it is up, ANYONE who can reach "
                "the socket may pull the binary — the only gate is this command. It serves the artifacts of "
                "the APPLIED SIGNED SET or it refuses to start by name."),
      {
          Arg::flag("bootstrap", &ServeLan::bootstrap).conflicts({"stop"}).help("Start the listener"),
          Arg::flag("stop", &ServeLan::stop).conflicts({"bootstrap"}).help("Stop the listener"),
          Arg::opt("port", &ServeLan::port)
              .parser(argparse::u16_parser)
              .help("Bind an explicit port instead of config/env/5470"),
      });
  return f;
}

// The status request is the starting value and is replaced only when a flag asks for more, so a
// bare `serve lan` changes nothing on the listener. stop is tested first and wins if a record
// built in code has both flags set. The port travels only in the bootstrap request.
int verb_run(const ServeLan& c, const Invocation& inv) {
  namespace req = wire::serve::req;
  wire::serve::ServeRequest r{req::LanStatus{}};
  if (c.stop)
    r = wire::serve::ServeRequest{req::LanStop{}};
  else if (c.bootstrap)
    r = wire::serve::ServeRequest{req::LanBootstrap{c.port}};
  // The flags follow the same precedence as the request: the first lets run_serve seek a firewall
  // repair, the second a firewall cleanup.
  return run_serve(r, inv.json, c.bootstrap && !c.stop, c.stop);
}

}  // namespace qel::cli
