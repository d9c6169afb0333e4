// `qel endpoint engine-room`: create or reset this node's engine-room record (the ceremony).
#include "cli/commands/endpoint/defs_endpoint.hpp"
#include "cli/commands/node/cmd_node_daemon.hpp"
#include "cli/core/output.hpp"
#include "client/deelevate.hpp"
#include "platform/clock.hpp"
#include "runtime/registry/registry.hpp"
#include "store/context/engine_room.hpp"
#include "store/perch/perch.hpp"
#include "store/trust/subnet.hpp"

namespace qel::cli {

using argparse::Arg;

// Checks the preconditions for binding the engine room, then writes its record. The form makes
// both the subnet and the adapter mandatory, and verb_run passes them to cmd_endpoint_engine_room.
// That function first gathers all its facts, then tests them in a fixed order, and touches the
// record file only after the last test passes. Each refusal prints its own line and returns a
// nonzero code.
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

// Returns 0 once the record is written. It returns 2 when the caller may not do this (an agent
// session, or a reset without elevation) and 1 when the subnet, the adapter or the write fails.
int cmd_endpoint_engine_room(const std::string& subnet, const std::string& adapter) {
  auto err = [](const std::string& line) { proto::oneline::emit(line); };
  const auto subnets = store::subnet::load_store();
  const bool joined = store::subnet::find_record(subnets, subnet) != nullptr;
  bool registered = false;
  // An adapter record that matches by name but is not active does not count as registered.
  for (const auto& a : runtime::registry::load_all_adapters(store::perch::adapters_dir()))
    registered = registered || (a.record.active && a.record.name == adapter);
  const auto path = store::perch::engine_room_path();
  // Taken before the write, because it decides both whether elevation is needed and which success
  // line is printed at the end.
  const bool existed = store::engine_room::read_from(path).has_value();
  const auto evidence = agent_session_evidence();
  const bool elevated = client::deelevate::is_elevated();
  // Comes before the other refusals, so an agent session gets this answer even if the subnet or
  // adapter is wrong too. Evidence is either a named environment variable or, when that name is
  // empty, the hosted session's endpoint, and the message words each case differently.
  if (evidence) {
    err("ERROR: the engine-room ceremony is never run by an QEL agent (" +
        (evidence->variable.empty() ? "this process runs inside hosted session '" + evidence->endpoint + "'"
                                    : "$" + evidence->variable + " is set") +
        "). A human runs it from their own terminal.");
    return 2;
  }
  if (!joined) {
    err("CEREMONY_UNJOINED: subnet '" + subnet + "' is not joined on this node — join it first (`qel subnet join " +
        subnet + "`). The engine room's anchor subnet must be one whose codes this node can verify at bring-up.");
    return 1;
  }
  if (!registered) {
    err("CEREMONY_ADAPTER_UNKNOWN: adapter '" + adapter +
        "' is not registered on this node (`qel adapter list`). Binding it now would only move the failure to "
        "bring-up, which fails closed on a missing adapter.");
    return 1;
  }
  // Only a reset needs elevation. With no existing record the test passes in an ordinary shell;
  // with one, the same command there stops with code 2 and the old record is left as it was.
  if (existed && !elevated) {
    err("ERROR: an engine-room record already exists — resetting it rebinds this node's governance surface and needs "
        "an elevated shell; re-run elevated. A subnet code does not stand in for elevation here (it answers a "
        "different question).");
    return 2;
  }
  // Starts from a default record instead of the one on disk, so a reset carries over no field from
  // the old record. Only the subnet, the adapter and the time are set here.
  store::EngineRoom record;
  record.home_subnet = subnet;
  record.adapter = adapter;
  record.provisioned_ms = platform::clock::now_ms();
  if (auto w = store::engine_room::write_to(record, path); !w) {
    err("CEREMONY_FAIL: " + w.error().text);
    return 1;
  }
  if (existed)
    err("ENGINE_ROOM_RESET: anchor subnet '" + subnet + "', adapter '" + adapter +
        "' (advertisement whitelist dropped; the gate ledger is retained).");
  else
    err("ENGINE_ROOM_CREATED: anchor subnet '" + subnet + "', adapter '" + adapter +
        "'. Bring it up with `qel rc engine-room` (member or admin code).");
  return 0;
}

int verb_run(const EndpointEngineRoom& c, const Invocation&) { return cmd_endpoint_engine_room(c.subnet, c.adapter); }

}  // namespace qel::cli
