#include "cli/commands/node/defs_node.hpp"

#include <array>

#include "cli/core/defs_reading.hpp"

namespace qel::cli {

using argparse::Matches;
using argparse::ParseError;
using defs_reading::SubReader;

namespace {

std::expected<NodeAction, ParseError> read_run(Matches& m) {
  QEL_DEFS_TAKE(detached, m.take_flag("detached"));
  return NodeRun{detached};
}

std::expected<NodeAction, ParseError> read_start(Matches&) { return NodeStart{}; }

std::expected<NodeAction, ParseError> read_stop(Matches& m) {
  QEL_DEFS_TAKE(force, m.take_flag("force"));
  return NodeStop{force};
}

std::expected<NodeAction, ParseError> read_status(Matches&) { return NodeStatus{}; }

// The rule record only for a rule subcommand; bare `access` is the roster view.
std::expected<NodeAction, ParseError> read_access(Matches& m) {
  NodeAccess a;
  const Matches* rule = m.subcommand();
  if (rule && node_access_has_subcommand(rule->name())) {
    QEL_DEFS_TAKE(action, parse_node_access_command(m));
    a.action = std::move(action);
  }
  return a;
}

std::expected<NodeAction, ParseError> read_refresh(Matches&) { return NodeRefresh{}; }

std::expected<NodeAction, ParseError> read_brain(Matches& m) {
  QEL_DEFS_TAKE(generation, m.take_u64("generation"));
  QEL_DEFS_TAKE(start_reason, m.take_text("start_reason"));
  return NodeBrain{generation, std::move(start_reason)};
}

// In the order of the record's variants.
constexpr std::array<SubReader<NodeAction>, 7> node_readers = {{
    {"run", read_run},
    {"start", read_start},
    {"stop", read_stop},
    {"status", read_status},
    {"access", read_access},
    {"refresh", read_refresh},
    {"brain", read_brain},
}};
static_assert(node_readers.size() == std::variant_size_v<NodeAction>);

}  // namespace

std::expected<NodeAction, ParseError> parse_node_action(Matches& node) {
  return defs_reading::read_group<NodeAction>(node, node_readers);
}

std::string command_path(const NodeAction& action) {
  std::string s(node_readers[action.index()].name);
  if (const auto* access = std::get_if<NodeAccess>(&action); access && access->action) {
    s += " " + command_path(*access->action);
  }
  return s;
}

}  // namespace qel::cli

namespace qel::cli::defs {

using argparse::Arg;
using argparse::CmdDef;
using argparse::SubMode;

void define_node(CmdDef& node) {
  CmdDef run = argparse::cmd("run").about(
      "Run the per-machine daemon in the FOREGROUND — this process IS the daemon, blocking until "
      "signalled (the service unit's ExecStart, or manual debugging). Never detaches; for a background "
      "daemon use `start`");
  run.args = {
      Arg::flag("detached")
          .hidden()
          .help("Hidden (REQ-HAZARD-WMI-DAEMON-WINDOW): set by the auto-start LADDER on every rung so the broker "
                "FreeConsole()s its own console at startup (the WMI/schtasks `start /b` rungs otherwise allocate a "
                "conhost window). Absent on a human-typed `qel daemon run` → foreground console preserved"),
  };

  CmdDef start = argparse::cmd("start").about(
      "Ensure the daemon is up in the background (idempotent, service-aware): a registered OS service "
      "is driven via its manager, else a detached daemon is spawned. Non-blocking. Also LIFTS a "
      "standing operator stop — this is how a stopped daemon comes back");

  CmdDef stop = argparse::cmd("stop").about(
      "Stop the daemon (service-aware: a managed service is stopped via its manager so it does not "
      "auto-restart-fight; else a graceful IPC stop). Refuses with a warning if it hosts live sessions "
      "(they would be killed) — pass --force to stop anyway. The stop STICKS: implicit auto-start (the "
      "`qel api` anchor every harness hook shares) declines to bring the daemon back and prints "
      "\"daemon stopped by operator — qel node start to resume\", until you explicitly run `qel node "
      "start` (or an update applies and restarts it by design)");
  stop.args = {
      Arg::flag("force").help(
          "Stop even when the daemon hosts live sessions (which the stop kills). Without it, a daemon with live "
          "hosted sessions refuses and names them"),
  };

  CmdDef status = argparse::cmd("status").about(
      "Node status: daemon state, member subnets, local endpoints (the bare `qel node` view)");

  // Its rule subcommands are added by the node-access builder, which leaves these
  // help texts as they are.
  CmdDef access = argparse::cmd("access").about(
      "Node-tier access roster: the entities this node's node-scope rules name, the machine's own mode, "
      "and the captured subnet modes — the tier every hosted endpoint falls through to. Per-endpoint "
      "rosters live on `qel endpoint access`");
  access.sub_mode = SubMode::Optional;

  CmdDef refresh = argparse::cmd("refresh").about(
      "Restart the daemon's coordinator process in place — no binary change, no stop/start. Hosted "
      "terminals and the network layer keep running untouched; only the coordinator cycles. The "
      "recovery verb for a stuck coordinator (e.g. endpoint bringup wedged) that previously needed a "
      "full `daemon stop`/`start` killing every hosted session");

  CmdDef brain = argparse::cmd("brain").about(
      "Hidden (ADR-0018 D1): the brain child process. The broker (`daemon run`) spawns + supervises "
      "this; it connects to the broker over the local IPC, signals ready, and idles. Not for direct "
      "user invocation");
  brain.hidden = true;
  brain.long_help =
      "Hidden (ADR-0018 D1): the brain child process. The broker (`daemon run`) spawns + supervises this; it connects "
      "to the broker over the local IPC, signals ready, and idles. Not for direct user invocation.\n\n"
      "The broker stamps `--generation`/`--start-reason` at spawn (ADR-0018 V2 generation custody + the Q4 "
      "update-vs-crash discriminator). Both are **defaulted** so an older broker that spawns this brain with the bare "
      "old argv still parses (generation 0 / `cold`) — the new-brain × old-broker N-1 steady state (KH-2.3 "
      "handoff-argv-compat).";
  // Both default, so that a brain spawned by an older daemon with the bare command
  // line still starts.
  brain.args = {
      Arg::opt("generation")
          .parser(argparse::u64_parser)
          .default_value("0")
          .help("Broker-owned generation counter for this brain instance (KH-2.4)"),
      Arg::opt("start_reason")
          .default_value("cold")
          .help("Why the broker spawned this brain: `cold` | `crash` | `update` (parsed leniently — an unknown value "
                "defaults to `cold`)"),
  };

  node.subs = {std::move(run),    std::move(start),   std::move(stop), std::move(status),
               std::move(access), std::move(refresh), std::move(brain)};
}

}  // namespace qel::cli::defs
