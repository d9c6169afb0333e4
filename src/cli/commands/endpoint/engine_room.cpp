// `qel endpoint engine-room`: create or reset this node's engine-room record (the ceremony).
#include "cli/commands/endpoint/defs_endpoint.hpp"
#include "cli/core/verdicts.hpp"

namespace qel::cli {

using argparse::Arg;

const argparse::Form<EndpointEngineRoom>& verb_form(std::type_identity<EndpointEngineRoom>) {
  static const auto f = argparse::form<EndpointEngineRoom>(
      argparse::cmd("engine-room")
          .about("Create or reset this node's engine-room record (the ceremony)")
          .more("Binds the engine room's anchor subnet and its harness adapter — the only path that can set "
                "either. Creating a first record needs no elevation (run the ceremony early: the unelevated window "
                "closes at the first run); resetting an existing record must run in an elevated shell. Never "
                "runnable from an agent session — run it from your own terminal. The subnet must already be joined "
                "here and the adapter registered, so the record it binds can actually come up."),
      {
          Arg::pos("subnet", 1, &EndpointEngineRoom::subnet)
              .required()
              .help("The engine room's anchor subnet (already joined on this node)"),
          Arg::opt("adapter", &EndpointEngineRoom::adapter)
              .required()
              .help("The harness adapter to bind (already registered on this node)"),
      });
  return f;
}

int verb_run(const EndpointEngineRoom&, const Invocation&) { return not_provided_yet("endpoint engine-room"); }

}  // namespace qel::cli
