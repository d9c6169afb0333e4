#include "cli/commands/endpoint/defs_endpoint.hpp"

#include <array>

#include "cli/core/defs_reading.hpp"

namespace qel::cli {

using argparse::Matches;
using argparse::ParseError;
using defs_reading::SubReader;

namespace {

// ---- endpoint <sub> ----

using Result = std::expected<EndpointCommand, ParseError>;

// A nested group that may be left out: its parser runs only when the word after the
// subcommand names one of its own subcommands.
template <class T, class Test, class Parse>
std::expected<std::optional<T>, ParseError> optional_nested(Matches& s, Test test, Parse parse) {
  const Matches* inner = s.subcommand();
  if (!inner || !test(inner->name())) return std::optional<T>{};
  auto v = parse(s);
  if (!v) return std::unexpected(std::move(v.error()));
  return std::optional<T>{std::move(*v)};
}

Result read_list(Matches& s) {
  EndpointList r;
  r.subnet = s.take_opt_text("subnet");
  QEL_DEFS_TAKE(detail, s.take_flag("detail"));
  QEL_DEFS_TAKE(show_all, s.take_flag("show_all"));
  QEL_DEFS_TAKE(workers, s.take_flag("workers"));
  r.detail = detail;
  r.show_all = show_all;
  r.workers = workers;
  return r;
}

Result read_create(Matches& s) {
  QEL_DEFS_TAKE(new_id, s.take_text("new_id"));
  EndpointCreate r;
  r.new_id = std::move(new_id);
  r.subnet = s.take_opt_text("subnet");
  r.adapter = s.take_opt_text("adapter");
  r.cwd = s.take_opt_text("cwd");
  return r;
}

Result read_start(Matches& s) {
  QEL_DEFS_TAKE(id, s.take_text("id"));
  EndpointStart r;
  r.id = std::move(id);
  r.adapter = s.take_opt_text("adapter");
  r.cwd = s.take_opt_text("cwd");
  return r;
}

Result read_resume(Matches& s) {
  QEL_DEFS_TAKE(id, s.take_text("id"));
  return EndpointResume{std::move(id)};
}

Result read_auto_start(Matches& s) {
  QEL_DEFS_TAKE(id, s.take_text("id"));
  QEL_DEFS_TAKE(off, s.take_flag("off"));
  return EndpointAutoStart{std::move(id), off};
}

Result read_fork(Matches& s) {
  QEL_DEFS_TAKE(src, s.take_text("src"));
  QEL_DEFS_TAKE(new_id, s.take_text("new_id"));
  QEL_DEFS_TAKE(subnet, s.take_text("subnet"));
  QEL_DEFS_TAKE(delete_source, s.take_flag("delete_source"));
  return EndpointFork{std::move(src), std::move(new_id), std::move(subnet), delete_source};
}

Result read_suspend(Matches& s) {
  QEL_DEFS_TAKE(id, s.take_text("id"));
  return EndpointSuspend{std::move(id)};
}

Result read_wake(Matches& s) {
  QEL_DEFS_TAKE(id, s.take_text("id"));
  return EndpointWake{std::move(id)};
}

Result read_shutdown(Matches& s) { return EndpointShutdown{s.take_opt_text("id")}; }

Result read_stop(Matches& s) {
  QEL_DEFS_TAKE(id, s.take_text("id"));
  return EndpointStop{std::move(id)};
}

Result read_rename(Matches& s) {
  QEL_DEFS_TAKE(old_id, s.take_text("old_id"));
  QEL_DEFS_TAKE(new_id, s.take_text("new_id"));
  return EndpointRename{std::move(old_id), std::move(new_id)};
}

Result read_gc(Matches& s) {
  QEL_DEFS_TAKE(reap, s.take_flag("reap"));
  return EndpointGc{reap};
}

Result read_purge(Matches& s) {
  QEL_DEFS_TAKE(id, s.take_text("id"));
  QEL_DEFS_TAKE(yes, s.take_flag("yes"));
  QEL_DEFS_TAKE(force, s.take_flag("force"));
  return EndpointPurge{std::move(id), yes, force};
}

Result read_digest(Matches& s) {
  QEL_DEFS_TAKE(id, s.take_text("id"));
  QEL_DEFS_TAKE(follow, s.take_flag("follow"));
  auto last = s.take_opt_u64("last");
  auto after = s.take_opt_u64("after");
  return EndpointDigest{std::move(id), follow, last, after};
}

Result read_access(Matches& s) {
  EndpointAccess r;
  r.endpoint = s.take_opt_text("endpoint");
  r.endpoint_rules = s.take_opt_text("endpoint_rules");
  r.node_rules = s.take_opt_text("node_rules");
  r.subnet_rules = s.take_opt_text("subnet_rules");
  QEL_DEFS_TAKE(action, optional_nested<EndpointAccessCommand>(s, endpoint_access_has_subcommand,
                                                                parse_endpoint_access_command));
  r.action = std::move(action);
  return r;
}

Result read_engine_room(Matches& s) {
  QEL_DEFS_TAKE(subnet, s.take_text("subnet"));
  QEL_DEFS_TAKE(adapter, s.take_text("adapter"));
  return EndpointEngineRoom{std::move(subnet), std::move(adapter)};
}

Result read_description(Matches& s) {
  QEL_DEFS_TAKE(action, optional_nested<DescriptionCommand>(s, description_has_subcommand, parse_description_command));
  return EndpointDescription{std::move(action)};
}

Result read_role(Matches& s) {
  auto id = s.take_opt_text("id");
  return EndpointRole{std::move(id), s.take_opt_path("overwrite")};
}

Result read_monic(Matches& s) {
  QEL_DEFS_TAKE(action, optional_nested<MonicAction>(s, monic_has_subcommand, parse_monic_command));
  return EndpointMonic{std::move(action)};
}

Result read_trust_warning(Matches& s) {
  QEL_DEFS_TAKE(action,
                optional_nested<TrustWarningCommand>(s, trust_warning_has_subcommand, parse_trust_warning_command));
  return EndpointTrustWarning{std::move(action)};
}

// In the order of the record's alternatives, which is the help-listing order.
constexpr std::array<SubReader<EndpointCommand>, 20> readers = {{
    {"list", read_list},
    {"create", read_create},
    {"start", read_start},
    {"resume", read_resume},
    {"auto-start", read_auto_start},
    {"fork", read_fork},
    {"suspend", read_suspend},
    {"wake", read_wake},
    {"shutdown", read_shutdown},
    {"stop", read_stop},
    {"rename", read_rename},
    {"gc", read_gc},
    {"purge", read_purge},
    {"digest", read_digest},
    {"access", read_access},
    {"engine-room", read_engine_room},
    {"description", read_description},
    {"role", read_role},
    {"monic", read_monic},
    {"trust-warning", read_trust_warning},
}};
static_assert(readers.size() == std::variant_size_v<EndpointCommand>);

}  // namespace

Result parse_endpoint_command(Matches& m) { return defs_reading::read_group<EndpointCommand>(m, readers); }

std::expected<EndpointAccessCommand, ParseError> parse_endpoint_access_command(Matches& m) {
  return read_group<EndpointAccessCommand>(m);
}

std::expected<DescriptionCommand, ParseError> parse_description_command(Matches& m) {
  return read_group<DescriptionCommand>(m);
}

std::expected<TrustWarningCommand, ParseError> parse_trust_warning_command(Matches& m) {
  return read_group<TrustWarningCommand>(m);
}

bool endpoint_has_subcommand(std::string_view name) {
  return defs_reading::names_one_of<EndpointCommand>(readers, name);
}

bool endpoint_access_has_subcommand(std::string_view name) { return names_verb<EndpointAccessCommand>(name); }

bool description_has_subcommand(std::string_view name) { return names_verb<DescriptionCommand>(name); }

bool trust_warning_has_subcommand(std::string_view name) { return names_verb<TrustWarningCommand>(name); }

std::string command_path(const EndpointCommand& c) {
  std::string path(readers[c.index()].name);
  auto nested = [&](std::string_view word) {
    path += " ";
    path += word;
  };
  if (const auto* a = std::get_if<EndpointAccess>(&c); a && a->action) {
    nested(verb_name(*a->action));
  } else if (const auto* d = std::get_if<EndpointDescription>(&c); d && d->action) {
    nested(verb_name(*d->action));
  } else if (const auto* mo = std::get_if<EndpointMonic>(&c); mo && mo->action) {
    nested(command_path(*mo->action));
  } else if (const auto* t = std::get_if<EndpointTrustWarning>(&c); t && t->action) {
    nested(verb_name(*t->action));
  }
  return path;
}

}  // namespace qel::cli

namespace qel::cli::defs {

using argparse::Arg;
using argparse::CmdDef;
using argparse::SubMode;

namespace {

const char* const qualified_id_help = "The endpoint id (qualified `id@node` reaches a paired peer)";

// Listing, creation, launch and rest.
void add_lifecycle_commands(CmdDef& endpoint) {
  CmdDef list =
      argparse::cmd("list")
          .about("Merged endpoint listing (the bare `qel endpoint` view)")
          .more(
              "Every member subnet's endpoints grouped by subnet, with this session's own endpoint pinned at the "
              "top, AND this node's local perches merged in (so a just-online endpoint not yet advertised still "
              "shows — `qel whoami` is a thin alias and must see its own perch). `--subnet` filters the subnet "
              "view to one subnet; `--detail` adds each endpoint's description blurb (the resource-registry "
              "yellow-pages projection).");
  list.args = {
      Arg::opt("subnet").help("Limit the subnet view to one subnet"),
      Arg::flag("detail").help("Add each endpoint's description blurb to the rows"),
      Arg::flag("show_all").help("Also show suspended (resting) endpoints, which are hidden by default"),
      Arg::flag("workers").help(
          "Also show worker perches, which are hidden by default (they are process-local machinery under a parent "
          "agent, not standalone endpoints)"),
  };

  CmdDef create =
      argparse::cmd("create")
          .about("Create a NEW endpoint and bring its first session up")
          .more(
              "The only way an endpoint is minted. The adapter and working directory recorded here become the "
              "endpoint's session defaults — every later **start** lands on them unless told otherwise. The "
              "anchor subnet is assigned here and is permanent (the cross-subnet move is `fork`). An id that "
              "already exists is REFUSED: bring the existing one up with **start**, or go straight to it with "
              "`qel go <id>`.");
  create.args = {
      Arg::pos("new_id", 1).required().help("The new endpoint's id (charset: alphanumeric, `-`, `_`)"),
      Arg::opt("subnet").help(
          "Home this endpoint to a named subnet. Required on a node that holds more than one subnet (the anchor is "
          "assigned at creation and is permanent); the sole subnet is used automatically when there is one"),
      Arg::opt("adapter").help(
          "The harness adapter to host: `<adapter>[:profile]` (must be a registered `kind=\"harness\"` adapter on "
          "this node). Omit on a node that has exactly one registered harness adapter"),
      Arg::opt("cwd").value_name("DIR").help(
          "The project folder the harness runs in (defaults to the directory this command is run from)"),
  };

  CmdDef start =
      argparse::cmd("start")
          .about("Start a NEW session on an endpoint that already exists")
          .more(
              "Lands on the endpoint's most-recent adapter in its most-recent project folder — never on the "
              "folder you happen to be standing in. `--adapter` / `--cwd` override this run AND become the new "
              "remembered defaults. An UNKNOWN id is refused rather than minted (that is **create**'s job); the "
              "sibling verbs are **resume** (its latest session), **wake** (an endpoint that is only resting, "
              "not offline), and `qel go <id>` (start-and-attach, whatever state it is in).");
  start.args = {
      Arg::pos("id", 1).required().help("The endpoint id to start a new session on"),
      Arg::opt("adapter").help(
          "Run this session under a different harness adapter, and remember it as the endpoint's adapter from now on"),
      Arg::opt("cwd").value_name("DIR").help(
          "Run this session in a different project folder, and remember it as the endpoint's folder from now on"),
  };

  CmdDef resume =
      argparse::cmd("resume")
          .about("Resume an endpoint's LATEST session")
          .more(
              "Brings the endpoint back up on the last session it recorded, in the project folder that session "
              "ran in. An endpoint that has never recorded a session has nothing to resume — **start** it "
              "instead. The siblings are **start** (a fresh session), **wake** (it is only resting, not "
              "offline), and `qel go <id>` (resume-and-attach).");
  resume.args = {Arg::pos("id", 1).required().help("The endpoint id whose latest session to resume")};

  CmdDef auto_start =
      argparse::cmd("auto-start")
          .about("Replay this endpoint at every daemon start")
          .more(
              "Records a startup default: the daemon brings the endpoint up (a fresh session, on its remembered "
              "adapter and folder) every time it starts, until you turn it off with `--off`. One entry per "
              "endpoint id — setting it again replaces the prior one. An endpoint that fails to come up logs the "
              "failure and never blocks the daemon.");
  auto_start.args = {
      Arg::pos("id", 1).required().help("The endpoint id to auto-start"),
      Arg::flag("off").help("Stop auto-starting this endpoint (remove its startup default)"),
  };

  CmdDef fork =
      argparse::cmd("fork")
          .about("Fork an endpoint into another subnet as a NEW identity")
          .more(
              "Anchor subnets are immutable — fork is the cross-subnet move, never a re-home. Seeds the fork "
              "with a one-time copy of the source's mind (live + project tiers, monics included); the two "
              "diverge immediately (no ongoing sync). The source is untouched unless --delete-source.")
          .more(
              "The source may live on ANOTHER node: name it `id@node` and the fork is made where the source is, "
              "by that node. That needs the source's owner to admit you for BOTH `FORK` and `DISCOVER` on it — "
              "`FORK` alone cannot be exercised, because without `DISCOVER` you cannot resolve the endpoint you "
              "were given permission to fork. `--delete-source` is LOCAL ONLY: a fork across nodes never "
              "deletes, and asking for one is refused rather than quietly downgraded to a copy.");
  fork.args = {
      Arg::pos("src", 1).required().help("The source endpoint (qualified `id@node` forks one a paired peer holds)"),
      Arg::pos("new_id", 2).required().help("The fork's id (must differ from the source on the same node)"),
      Arg::opt("subnet").required().help("The fork's anchor subnet — the target (must be a member)"),
      Arg::flag("delete_source").help("Delete the source endpoint (perch + tracked mind) after the copy"),
  };

  CmdDef suspend =
      argparse::cmd("suspend")
          .about("Rest an endpoint cold (the suspend edge)")
          .more(
              "The resting state machine's suspend edge. From dormant — or straight from active, in which case "
              "the final context save still fires first. Accepts a qualified `id@node` to suspend an instance on "
              "a paired peer.");
  suspend.args = {Arg::pos("id", 1).required().help(qualified_id_help)};

  CmdDef wake =
      argparse::cmd("wake")
          .about("Wake a resting endpoint in place")
          .more(
              "Re-activates the existing seat (state's already there — no fresh spawn), resurfaces undismissed "
              "notifications, and requests an immediate context freshness pull from trusted peers. Accepts a "
              "qualified `id@node` for an instance on a paired peer. The siblings are **start** (a NEW session "
              "on an endpoint that is offline) and **resume** (its latest session back).");
  wake.args = {Arg::pos("id", 1).required().help(qualified_id_help)};

  for (CmdDef* c : {&list, &create, &start, &resume, &auto_start, &fork, &suspend, &wake}) {
    endpoint.subs.push_back(std::move(*c));
  }
}

// Shutdown, stop, rename, garbage collection, purge and digest.
void add_housekeeping_commands(CmdDef& endpoint) {
  CmdDef shutdown =
      argparse::cmd("shutdown")
          .about("Gracefully shut down an agent's own endpoint")
          .more(
              "The final context save fires and persistent shells cascade offline first; the session is then "
              "ended and the endpoint reports suspended. The preferred way to stop an endpoint — `stop` is the "
              "escalation for a session that has stopped responding.");
  shutdown.args = {Arg::pos("id", 1).help("The endpoint id (defaults to the session's own perch)")};

  CmdDef stop =
      argparse::cmd("stop")
          .about("Stop an endpoint outright (spool and history preserved)")
          .more(
              "Ends the session without waiting for it to respond — the way out of a session that has hung. No "
              "final context save is taken, so prefer `shutdown` when the session is still answering. The "
              "endpoint's spool and history are kept, and it can be started again afterwards.");
  stop.args = {Arg::pos("id", 1).required().help("Perch id to stop")};

  CmdDef rename =
      argparse::cmd("rename")
          .about("Rename an endpoint's logical id across its on-disk state")
          .more(
              "Rippled everywhere the id appears: the endpoint's perch dir, its nested companion/worker perches, "
              "and every record naming it. Refuses while the perch is live (stop it first).");
  rename.args = {
      Arg::pos("old_id", 1).required().help("The endpoint's current (bare) id"),
      Arg::pos("new_id", 2).required().help("The new (bare) id — charset-validated; `:`/`@` are reserved"),
  };

  CmdDef gc =
      argparse::cmd("gc")
          .about("Census the perch tree for perch directories that outlived their endpoint")
          .more(
              "REPORTS BY DEFAULT AND DELETES NOTHING. A perch directory is residue only when it carries NO "
              "endpoint record — no `info.json` — because the perch dir plus its record IS the endpoint record "
              "on this node (the registry is an address table, and every offline endpoint is legitimately absent "
              "from it). Age and last-touched are never consulted: a dormant endpoint, a suspended session and a "
              "long-idle live agent all look \"old\".")
          .more(
              "Even then only part of the residue is deletable. A recordless dir holding a SPOOL keeps the only "
              "surviving copy of whatever was queued for it, and an EMPTY dir is also what a bringup owns "
              "mid-create — both are refused permanently and REPORTED by path with the manual remedy. A refused "
              "directory also shields everything beneath it: refusing means the contents are not modified "
              "either. `--reap` removes exactly the rest.");
  gc.args = {
      Arg::flag("reap").help(
          "Also REMOVE the RESIDUE-REAPABLE directories the census names (recordless, spool-less, non-empty, no write "
          "in flight, no held child, no refused ancestor). Everything else is still only reported. The census itself "
          "prints identically with and without this flag"),
  };

  CmdDef purge =
      argparse::cmd("purge")
          .about("Permanently remove an endpoint and every record keyed on it")
          .more(
              "Deletes the perch tree (including its nested companion/worker perches and shells), the registry "
              "address, the endpoint's context branches, and its node-local trust rows. Local only. "
              "Offline-only: refuses while the endpoint is online — stop it first, or pass `--force` to "
              "stop-then-purge. Irreversible; confirms interactively unless `--yes`.");
  purge.args = {
      Arg::pos("id", 1).required().help("The endpoint id to remove"),
      Arg::flag("yes").help("Skip the interactive confirmation (for scripts / CI)"),
      Arg::flag("force").help("Stop the endpoint first if it is online, then purge"),
  };

  CmdDef digest =
      argparse::cmd("digest")
          .about("Show a session's live activity buffer (session digest)")
          .more(
              "The at-a-glance \"what is this agent doing now\" view — a projection of the endpoint's normalized "
              "session logs. Pulls a snapshot, or `--follow`s the delta-stream. The snapshot reads an endpoint "
              "on another machine too; only `--follow` is limited to this one.");
  digest.args = {
      Arg::pos("id", 1)
          .required()
          .help("The endpoint id to read. Accepts a qualified `[subnet:]id@node` address to read an endpoint on "
                "another machine — that node projects and answers, so you see exactly what someone standing on it "
                "would. Works with `--last` and `--after`; an address that resolves to this machine is answered "
                "locally"),
      Arg::flag("follow")
          .help("Stream live changes instead of a one-shot snapshot (Ctrl-C to stop)")
          .long_help("Stream live changes instead of a one-shot snapshot (Ctrl-C to stop).\n\n"
                     "THIS MACHINE ONLY — there is no live stream across machines. To track an endpoint on another "
                     "node, poll the snapshot with `--after <seq>`."),
      Arg::opt("last")
          .parser(argparse::u64_parser)
          .help("Show the last N turns instead of the default window (`--last 1` is the latest turn — the turn-end "
                "output)"),
      Arg::opt("after")
          .parser(argparse::u64_parser)
          .help("Cursor: show only entries newer than this seq (the authoritative dedup key from a prior pull). If "
                "the seq predates the window, the full window is returned with a predates signal"),
  };

  for (CmdDef* c : {&shutdown, &stop, &rename, &gc, &purge, &digest}) endpoint.subs.push_back(std::move(*c));
}

void add_access_command(CmdDef& endpoint) {
  CmdDef access;
  access.name = "access";
  access.sub_mode = SubMode::Optional;
  access.args = {
      Arg::pos("endpoint", 1).help("Scope the roster to one target endpoint"),
      Arg::opt("endpoint_rules").value_name("ID").help("Drill down: the rules naming this sender endpoint"),
      Arg::opt("node_rules")
          .value_name("NODE")
          .conflicts({"endpoint_rules"})
          .help("Drill down: the rules naming this origin node (pubkey hex)"),
      Arg::opt("subnet_rules")
          .value_name("SUBNET")
          .conflicts({"endpoint_rules", "node_rules"})
          .help("Drill down: the rules naming this subnet"),
  };
  for (auto& rule : verb_defs<EndpointAccessCommand>()) access.subs.push_back(std::move(rule));
  access.help = "Access rules and posture, roster-first";
  access.long_help =
      "Access rules and posture, roster-first.\n\n"
      "Bare `access` lists each ruled endpoint's access entities — the subnets, nodes, and endpoints its rules name, "
      "grouped by type, each with its rule count (and, for a subnet or this machine, its mode). Name an endpoint to "
      "scope the roster to it. The granular rule list is viewable only per named ruled entity, through the "
      "drill-down flags. Rules are node-sovereign: viewing another node's rules means running this on that node. "
      "`allow`/`revoke`/`open` edit as before.";
  endpoint.subs.push_back(std::move(access));
}

// Engine room, description and role; monic and trust-warning follow.
void add_identity_commands(CmdDef& endpoint) {
  CmdDef engine_room =
      argparse::cmd("engine-room")
          .about("Create or reset this node's engine-room record (the ceremony)")
          .more(
              "Binds the engine room's anchor subnet and its harness adapter — the only path that can set "
              "either. Creating a first record needs no elevation (run the ceremony early: the unelevated window "
              "closes at the first run); resetting an existing record must run in an elevated shell. Never "
              "runnable from an agent session — run it from your own terminal. The subnet must already be joined "
              "here and the adapter registered, so the record it binds can actually come up.");
  engine_room.args = {
      Arg::pos("subnet", 1).required().help("The engine room's anchor subnet (already joined on this node)"),
      Arg::opt("adapter").required().help("The harness adapter to bind (already registered on this node)"),
  };

  CmdDef description;
  description.name = "description";
  description.sub_mode = SubMode::Optional;
  description.help = "The endpoint's service-description blurb (ex-`resources`)";
  description.long_help =
      "The endpoint's service-description blurb (ex-`resources`).\n\n"
      "Bare `description` shows your own; `set` authors it. The cross-node projection over every visible endpoint is "
      "`endpoint list --detail`.";
  description.subs = verb_defs<DescriptionCommand>();

  CmdDef role = argparse::cmd("role").about(
      "Show or set the endpoint's durable **role** — a broad statement of purpose stored in the mind "
      "(`tracked/agents/<id>/live-role.md`), which replicates with the agent and renders FIRST at "
      "start-transition context injection. Bare `role` prints the current role; `--overwrite <file>` "
      "replaces it from a file. This is the **sole writer** of the role — no automated path (reconcile "
      "/ echo-commune / signoff) ever mutates it");
  role.args = {
      Arg::opt("id").help(local_endpoint_id_help),
      Arg::opt("overwrite")
          .parser(argparse::path_parser)
          .help("Replace the role with the contents of <file> (the only writer)"),
  };

  for (CmdDef* c : {&engine_room, &description, &role}) endpoint.subs.push_back(std::move(*c));
}

void add_trust_warning_command(CmdDef& endpoint) {
  CmdDef trust;
  trust.name = "trust-warning";
  trust.sub_mode = SubMode::Optional;
  trust.help =
      "A hidden warning which joins incoming messages from unknown endpoints. Senders' endpoint IDs with a matching "
      "monic omit the trust warning";
  trust.long_help = trust.help +
                    ".\n\n"
                    "When a peer gets through an access rule and this endpoint holds no monic whose sender trigger "
                    "matches them, qel delivers a system-authored warning alongside their message. This verb shows "
                    "that text and — with elevation — replaces the ADVISORY part of it with your own. Bare "
                    "`trust-warning` shows it.";
  trust.subs = verb_defs<TrustWarningCommand>();
  endpoint.subs.push_back(std::move(trust));
}

}  // namespace

void define_endpoint(CmdDef& endpoint) {
  add_lifecycle_commands(endpoint);
  add_housekeeping_commands(endpoint);
  add_access_command(endpoint);
  add_identity_commands(endpoint);
  add_monic_command(endpoint);
  add_trust_warning_command(endpoint);
}

}  // namespace qel::cli::defs
