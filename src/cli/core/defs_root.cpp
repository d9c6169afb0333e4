// The root command and the top-level commands: names, aliases, visibility, whether
// they take a subcommand, and their help texts. Arguments come from the definers.
#include <string>

#include "cli/core/defs.hpp"

namespace qel::cli::defs {

using argparse::Arg;
using argparse::CmdDef;
using argparse::SubMode;

namespace {

const std::string docs_address = "http://127.0.0.1:5474";

CmdDef root_command() {
  CmdDef root;
  root.name = std::string(program_name);
  root.version = std::string(program_version);
  root.sub_mode = SubMode::Optional;
  root.help =
      "qel — a harness-independent core for an agent ecosystem: inter-agent messaging, live-agent lifecycle, "
      "terminal hosting, P2P networking, seamless self-update. Docs: " +
      docs_address + " (qel docs url)";
  root.args.push_back(
      Arg::flag("json")
          .value_name("JSON")
          .global()
          .help("Emit machine-readable JSON instead of the human view. Honored by the read/status commands (list, "
                "whoami, status, description, role, the *-list queries, how-to); action commands ignore it"));
  return root;
}

struct TopLevel {
  const char* name;
  const char* alias;
  bool hidden;
  SubMode sub_mode;
  const char* help;
  const char* long_help;
};

const TopLevel top_level[] = {
    {"send", nullptr, false, SubMode::None, "Send a message (body read from stdin); fire-and-forget", nullptr},
    {"ring", nullptr, false, SubMode::None, "Send and block for a reply (body read from stdin)",
     "Send and block for a reply (body read from stdin).\n\n"
     "The reply body is printed to stdout; gives up after --timeout."},
    {"seal", nullptr, false, SubMode::Required, "Wax seals: mint a citable proof of user authority over content",
     "Wax seals: mint a citable proof of user authority over content.\n\n"
     "The mint runs the TOTP human-presence ceremony at the minter's attached controller; the read verbs "
     "(describe/verify) live under `qel api seal`."},
    {"ready", nullptr, false, SubMode::None, "Become reachable: register the perch and listen (blocks)",
     "Become reachable: register the perch and listen (blocks).\n\n"
     "Drains the spooled backlog first; each received message prints to stdout. With --once, runs a single "
     "drain+receive cycle and exits."},
    {"whoami", nullptr, false, SubMode::None, "Who am I? This session's own endpoint, identity-only and fast",
     "Who am I? This session's own endpoint, identity-only and fast.\n\n"
     "Resolves the calling session to its endpoint ($VUN_SESSION_ID / $QEL_AGENT_ID / process ancestry) and "
     "prints that one endpoint's SELF line — id, liveness, description. Never enumerates the roster, never derives "
     "projects, never touches git or the network, so it answers in bounded time from hooks and scripts under "
     "deadlines. For the full roster view use `qel endpoint list`."},
    {"subnet", nullptr, false, SubMode::Optional, "Subnet membership: status, create, show-code",
     "Subnet membership: status, create, show-code.\n\n"
     "A subnet is a private group of paired machines — your agents reach each other across every member node. "
     "Bare `qel subnet` shows the membership status view."},
    {"how-to", nullptr, false, SubMode::None, "Task-oriented instructions for agents: `how-to <topic>`",
     "Task-oriented instructions for agents: `how-to <topic>`.\n\n"
     "The binary's own usage guidance, written for an agent to read and follow. Bare `how-to` lists the topics."},
    {"endpoint", nullptr, false, SubMode::Optional, "Endpoint operations: list, lifecycle, fork, digest, access",
     "Endpoint operations: list, lifecycle, fork, digest, access.\n\n"
     "The noun home for per-endpoint verbs (M8 decision 1). Bare `qel endpoint` renders the merged listing — every "
     "member subnet's endpoints grouped by subnet, this session's own endpoint pinned distinctly at the top."},
    {"rc", nullptr, false, SubMode::None, "Attach a local terminal to a broker-held endpoint PTY",
     "Attach a local terminal to a broker-held endpoint PTY.\n\n"
     "Connects to an qel-hosted session and drives it as a terminal. Local is the degenerate single-node case of "
     "the cross-node attach (one pump, loopback peer). Detach with the **ctrl-b** prefix then `d` (`ctrl-b ctrl-b` "
     "sends a literal ctrl-b); detaching leaves the session running on the broker. `--view` watches read-only."},
    {"go", nullptr, false, SubMode::None, "Take me to this endpoint — whatever state it is in",
     "Take me to this endpoint — whatever state it is in.\n\n"
     "The one verb for \"put me at the controls of `<id>`\". It reads the endpoint's state and does whatever that "
     "state needs before handing you the terminal: attaches when it is already up, asks before kicking a "
     "controller off it, wakes it when it is resting, resumes its latest session when it is offline, and starts "
     "its first session when it has never run one. The lifecycle verbs under `endpoint` "
     "(**create**/**start**/**resume**) are the same steps taken one at a time, without the attach."},
    {"grant", nullptr, false, SubMode::Required, "Consent grant store: gated capabilities held on this node",
     "Consent grant store: gated capabilities held on this node.\n\n"
     "Default-deny (the access whitelist's opposite polarity). An ungranted ask escalates interactively; `add` is "
     "the durable allow-always answer."},
    {"adapter", nullptr, false, SubMode::Required, "Adapter registration: what this node can drive/launch",
     "Adapter registration: what this node can drive/launch.\n\n"
     "The node-local registered set (one command for harness and shell adapters). Feeds creation-time adapter "
     "selection, shell discovery, and the self-update ripple."},
    {"shell", nullptr, false, SubMode::Required, "Shell instances: mint, list, drive, tear down owned surfaces",
     "Shell instances: mint, list, drive, tear down owned surfaces.\n\n"
     "The driven surfaces this agent owns. `spawn` MINTS a new instance identity (`<adapter>-<n>`) — it is not the "
     "online switch; bringing an existing offline instance back is `relink` / `persistent` / wake."},
    {"notif", nullptr, false, SubMode::Required, "Inspect and acknowledge notifications",
     "Inspect and acknowledge notifications.\n\n"
     "Dismissal is the explicit ack — it latches and replicates subnet-wide."},
    {"update", nullptr, false, SubMode::Optional, "Self-update: bare `qel update` brings the whole node current",
     "Self-update: bare `qel update` brings the whole node current.\n\n"
     "The bare form fetches + installs the latest core release, then updates every release-shipped adapter — one "
     "command. The invoking session survives it: installing cycles only the daemon's coordinator process, never the "
     "hosted terminals. `apply` is the explicit ack named by the update-consent notification; it re-verifies the "
     "staged release before touching the live daemon."},
    {"docs", nullptr, false, SubMode::Optional, "The node-local docs: open them in your browser, or print their URL",
     "The node-local docs: open them in your browser, or print their URL.\n\n"
     "Every release ships a version-matched docs bundle; the daemon serves it on loopback. Bare `qel docs` opens the "
     "browser; `qel docs url` prints the resolved URL for tools and agents."},
    {"serve", nullptr, false, SubMode::Required, "Register local files and directories for node-prefixed HTTP serving",
     nullptr},
    {"msg", nullptr, false, SubMode::Required, "Read one message back by its short-ID (`qel msg show <id>`)", nullptr},
    {"fetch", nullptr, false, SubMode::None, "Pull a served file to a local path",
     "Pull a served file to a local path.\n\n"
     "`qel fetch <node>/f/<name> [dest]`. Exit 0 wrote the file, 3 the owner refused it (an access decision — do not "
     "retry), 1 everything else."},
    {"install", nullptr, false, SubMode::None, "Self-install this binary onto the node (the bootstrap path)",
     "Self-install this binary onto the node (the bootstrap path).\n\n"
     "Run it from a downloaded release binary: it places itself at the canonical install dir, registers that dir on "
     "your user PATH, and refuses a binary built for another platform. First-run identity and daemon start happen on "
     "the first normal invocation, as always. Non-interactive and idempotent — re-running is safe."},
    {"api", nullptr, false, SubMode::Required, "Harness-contract inbound surface (hook entry points)",
     "Harness-contract inbound surface (hook entry points).\n\n"
     "The entry points a harness's hooks fire to keep qel-core's on-disk state in sync."},
    {"node", "daemon", false, SubMode::Optional, "The per-machine supervisor: run, stop, or status",
     "The per-machine supervisor: run, stop, or status.\n\n"
     "Bare `qel node` renders the node status view — daemon state, member subnets, local endpoints (M8 decision "
     "25).\n\n"
     "`qel daemon` is the deprecated alias of this command; prefer `qel node`. Both spellings parse to the identical "
     "command, subcommand for subcommand. The alias is not scheduled for removal: installed OS service units and "
     "scheduled-task rungs on every deployed machine already carry `qel daemon run`, and renaming the verb does not "
     "rewrite them, so removal is blocked on an install-artifact migration."},
    {"knock", nullptr, false, SubMode::Optional,
     "Ask an endpoint to let you reach it, and answer the asks you receive",
     "Ask an endpoint to let you reach it, and answer the asks you receive.\n\n"
     "Bare `qel knock <target>` sends the request; it lands in that endpoint's inbox and is never pushed at its "
     "agent — someone has to look. `qel knock list` shows what is waiting for you, `approve` and `deny` answer it. "
     "`new-code` mints an invite you can hand out, and `redeem` presents one you were given.\n\n"
     "A subcommand name always wins over the bare target, so an endpoint whose id is `send`, `list`, `approve`, "
     "`deny`, `new-code` or `redeem` is knocked as `qel knock send <id>`."},
    {"qel", nullptr, true, SubMode::None, "", nullptr},
    {"spool-audit", nullptr, true, SubMode::None,
     "Debug read of a perch's spool taker-audit (W5, REQ-SPOOL-TAKE-AUDIT): every retained row with WHO took it "
     "(leg + sid + pid + take wall-ms). Hidden — a diagnostic surface, not a public verb (so no docs-drift)",
     nullptr},
};

static_assert(std::size(top_level) == top_level_names.size());

}  // namespace

CmdDef top_level_tree() {
  CmdDef root = root_command();
  for (const auto& t : top_level) {
    CmdDef c;
    c.name = t.name;
    if (t.alias) c.aliases.emplace_back(t.alias);
    c.hidden = t.hidden;
    c.sub_mode = t.sub_mode;
    c.help = t.help;
    if (t.long_help) c.long_help = t.long_help;
    // update: its own switches and a subcommand exclude each other.
    c.args_conflict_with_subcommands = c.name == "update";
    root.subs.push_back(std::move(c));
  }
  return root;
}

CmdDef build_cli() {
  CmdDef root = top_level_tree();
  for (const auto& d : group_definers()) {
    if (CmdDef* c = root.find_sub(d.command)) d.define(*c);
  }
  argparse::finalize(root);
  return root;
}

}  // namespace qel::cli::defs
