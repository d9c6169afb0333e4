#include "cli/api/defs_api.hpp"

#include <array>

#include "cli/core/defs_reading.hpp"

namespace qel::cli {

using argparse::Matches;
using argparse::ParseError;
using defs_reading::SubReader;

namespace {

using Result = std::expected<ApiVerb, ParseError>;
using SealResult = std::expected<SealVerb, ParseError>;

// The bounded integer parsers hold 64-bit values no larger than their width.
std::uint32_t narrow32(std::uint64_t v) { return static_cast<std::uint32_t>(v); }

SealResult read_seal_describe(Matches& s) {
  QEL_DEFS_TAKE(token, s.take_text("token"));
  return SealDescribe{std::move(token)};
}

SealResult read_seal_verify(Matches& s) {
  QEL_DEFS_TAKE(token, s.take_text("token"));
  return SealVerify{std::move(token)};
}

constexpr std::array<SubReader<SealVerb>, 2> seal_readers = {{
    {"describe", read_seal_describe},
    {"verify", read_seal_verify},
}};
static_assert(seal_readers.size() == std::variant_size_v<SealVerb>);

// A verb that names one endpoint and carries the proof options.
template <class Verb>
Result read_id_auth(Matches& s) {
  QEL_DEFS_TAKE(id, s.take_text("id"));
  return Verb{std::move(id), parse_auth_flags(s)};
}

// A verb that names one shell instance and proves itself with its link token.
template <class Verb>
Result read_id_link(Matches& s) {
  QEL_DEFS_TAKE(id, s.take_text("id"));
  QEL_DEFS_TAKE(link, s.take_text("link"));
  return Verb{std::move(id), std::move(link)};
}

Result read_seed(Matches& s) {
  QEL_DEFS_TAKE(pid, s.take_u64("pid"));
  QEL_DEFS_TAKE(session_id, s.take_text("session_id"));
  return ApiSeed{narrow32(pid), std::move(session_id)};
}

Result read_listen(Matches& s) {
  QEL_DEFS_TAKE(id, s.take_text("id"));
  ApiListen r;
  r.id = std::move(id);
  if (auto p = s.take_opt_u64("parent_pid")) r.parent_pid = narrow32(*p);
  QEL_DEFS_TAKE(once, s.take_flag("once"));
  r.once = once;
  r.subnet = s.take_opt_text("subnet");
  r.session_id = s.take_opt_text("session_id");
  return r;
}

Result read_bind(Matches& s) {
  QEL_DEFS_TAKE(id, s.take_text("id"));
  ApiBind r;
  r.id = std::move(id);
  r.bind_session = s.take_opt_text("bind_session");
  r.subnet = s.take_opt_text("subnet");
  QEL_DEFS_TAKE(endpoint_type, s.take_text("endpoint_type"));
  r.endpoint_type = std::move(endpoint_type);
  r.auth = parse_auth_flags(s);
  return r;
}

Result read_bind_shell(Matches& s) {
  QEL_DEFS_TAKE(link_token, s.take_text("link_token"));
  return ApiBindShell{std::move(link_token)};
}

Result read_state(Matches& s) {
  QEL_DEFS_TAKE(state, s.take_text("state"));
  QEL_DEFS_TAKE(id, s.take_text("id"));
  ApiState r;
  r.state = std::move(state);
  r.id = std::move(id);
  QEL_DEFS_TAKE(no_gate, s.take_flag("no_gate"));
  QEL_DEFS_TAKE(payload_stdin, s.take_flag("payload_stdin"));
  r.no_gate = no_gate;
  r.payload_stdin = payload_stdin;
  r.payload_file = s.take_opt_text("payload_file");
  QEL_DEFS_TAKE(mid, s.take_flag("mid"));
  r.mid = mid;
  r.auth = parse_auth_flags(s);
  return r;
}

Result read_echo_gate(Matches& s) {
  QEL_DEFS_TAKE(action, s.take_text("action"));
  QEL_DEFS_TAKE(id, s.take_text("id"));
  return ApiEchoGate{std::move(action), std::move(id), parse_auth_flags(s)};
}

Result read_poll(Matches& s) {
  QEL_DEFS_TAKE(id, s.take_text("id"));
  QEL_DEFS_TAKE(include_deferred, s.take_flag("include_deferred"));
  auto link = s.take_opt_text("link");
  return ApiPoll{std::move(id), include_deferred, std::move(link), parse_auth_flags(s)};
}

Result read_worker_start(Matches& s) {
  QEL_DEFS_TAKE(parent, s.take_text("parent"));
  auto agent_id = s.take_opt_text("agent_id");
  auto agent_type = s.take_opt_text("agent_type");
  return ApiWorkerStart{std::move(parent), std::move(agent_id), std::move(agent_type), parse_auth_flags(s)};
}

Result read_boundary(Matches& s) {
  QEL_DEFS_TAKE(mode, s.take_text("mode"));
  QEL_DEFS_TAKE(id, s.take_text("id"));
  QEL_DEFS_TAKE(to_session, s.take_text("to_session"));
  return ApiBoundary{std::move(mode), std::move(id), std::move(to_session), parse_auth_flags(s)};
}

Result read_session_end(Matches& s) {
  QEL_DEFS_TAKE(id, s.take_text("id"));
  QEL_DEFS_TAKE(erase, s.take_flag("erase"));
  return ApiSessionEnd{std::move(id), erase, parse_auth_flags(s)};
}

Result read_endpoint_info(Matches& s) { return ApiEndpointInfo{s.take_opt_text("id")}; }

Result read_seal(Matches& s) {
  QEL_DEFS_TAKE(verb, parse_seal_verb(s));
  return ApiSeal{std::move(verb)};
}

Result read_emit(Matches& s) {
  QEL_DEFS_TAKE(id, s.take_text("id"));
  QEL_DEFS_TAKE(type, s.take_text("type"));
  QEL_DEFS_TAKE(payload, s.take_text("payload"));
  QEL_DEFS_TAKE(link, s.take_text("link"));
  return ApiEmit{std::move(id), std::move(type), std::move(payload), std::move(link)};
}

Result read_tunnel(Matches& s) {
  QEL_DEFS_TAKE(id, s.take_text("id"));
  QEL_DEFS_TAKE(direction, s.take_text("direction"));
  QEL_DEFS_TAKE(link, s.take_text("link"));
  return ApiTunnel{std::move(id), std::move(direction), std::move(link)};
}

Result read_access_refresh(Matches& s) {
  QEL_DEFS_TAKE(subnet, s.take_text("subnet"));
  QEL_DEFS_TAKE(id, s.take_text("id"));
  return ApiAccessRefresh{std::move(subnet), std::move(id), parse_auth_flags(s)};
}

Result read_empower(Matches& s) {
  QEL_DEFS_TAKE(subnet, s.take_text("subnet"));
  QEL_DEFS_TAKE(id, s.take_text("id"));
  QEL_DEFS_TAKE(admin_code, s.take_text("admin_code"));
  return ApiEmpower{std::move(subnet), std::move(id), std::move(admin_code), parse_auth_flags(s)};
}

Result read_access_node_mode(Matches& s) {
  QEL_DEFS_TAKE(mode, s.take_text("mode"));
  QEL_DEFS_TAKE(id, s.take_text("id"));
  return ApiAccessNodeMode{std::move(mode), std::move(id), parse_auth_flags(s)};
}

Result read_access_node_surface_mode(Matches& s) {
  QEL_DEFS_TAKE(surface, s.take_text("surface"));
  QEL_DEFS_TAKE(mode, s.take_text("mode"));
  QEL_DEFS_TAKE(id, s.take_text("id"));
  return ApiAccessNodeSurfaceMode{std::move(surface), std::move(mode), std::move(id), parse_auth_flags(s)};
}

Result read_capability(Matches&) { return ApiCapability{}; }

Result read_hint(Matches& s) {
  QEL_DEFS_TAKE(session, s.take_text("session"));
  return ApiHint{std::move(session)};
}

Result read_io_events(Matches& s) {
  QEL_DEFS_TAKE(id, s.take_text("id"));
  auto after = s.take_opt_u64("after");
  auto limit = s.take_opt_u64("limit");
  return ApiIoEvents{std::move(id), after, limit, parse_auth_flags(s)};
}

Result read_now_signal(Matches& s) {
  QEL_DEFS_TAKE(id, s.take_text("id"));
  QEL_DEFS_TAKE(session, s.take_text("session"));
  QEL_DEFS_TAKE(user_input, s.take_text("user_input"));
  QEL_DEFS_TAKE(agent_output, s.take_text("agent_output"));
  QEL_DEFS_TAKE(spec_manifest, s.take_flag("spec_manifest"));
  ApiNowSignal r;
  r.id = std::move(id);
  r.session = std::move(session);
  r.user_input = std::move(user_input);
  r.agent_output = std::move(agent_output);
  r.spec_manifest = spec_manifest;
  r.spec_file = s.take_opt_path("spec_file");
  return r;
}

// Index order of `ApiVerb`.
constexpr std::array<SubReader<ApiVerb>, api_verb_count> readers = {{
    {"seed", read_seed},
    {"listen", read_listen},
    {"bind", read_bind},
    {"bind-shell", read_bind_shell},
    {"state", read_state},
    {"echo-gate", read_echo_gate},
    {"poll", read_poll},
    {"psyche-download", read_id_auth<ApiPsycheDownload>},
    {"worker-start", read_worker_start},
    {"worker-stop", read_id_auth<ApiWorkerStop>},
    {"worker-poll", read_id_auth<ApiWorkerPoll>},
    {"boundary", read_boundary},
    {"session-end", read_session_end},
    {"presence", read_id_auth<ApiPresence>},
    {"driven-by", read_id_auth<ApiDrivenBy>},
    {"endpoint-info", read_endpoint_info},
    {"seal", read_seal},
    {"history-log", read_id_auth<ApiHistoryLog>},
    {"digest-entry", read_id_auth<ApiDigestEntry>},
    {"emit", read_emit},
    {"drive-poll", read_id_link<ApiDrivePoll>},
    {"tunnel", read_tunnel},
    {"access-refresh", read_access_refresh},
    {"empower", read_empower},
    {"access-node-mode", read_access_node_mode},
    {"access-node-surface-mode", read_access_node_surface_mode},
    {"capability", read_capability},
    {"hint", read_hint},
    {"io-events", read_io_events},
    {"now-signal", read_now_signal},
    {"shutdown", read_id_auth<ApiShutdown>},
    {"owner-shutdown", read_id_link<ApiOwnerShutdown>},
}};
static_assert(readers.size() == std::variant_size_v<ApiVerb>);

}  // namespace

AuthFlags parse_auth_flags(Matches& verb) {
  auto token = verb.take_opt_text("token");
  return AuthFlags{std::move(token), verb.take_opt_text("session_id")};
}

SealResult parse_seal_verb(Matches& seal) { return defs_reading::read_group<SealVerb>(seal, seal_readers); }

Result parse_api_verb(Matches& api) { return defs_reading::read_group<ApiVerb>(api, readers); }

std::expected<ApiArgs, ParseError> parse_api_args(Matches& api) {
  ApiArgs a;
  a.adapter = api.take_opt_text("adapter");
  a.manifest = api.take_opt_path("manifest");
  QEL_DEFS_TAKE(verb, parse_api_verb(api));
  a.verb = std::move(verb);
  return a;
}

std::string_view api_verb_name(std::size_t index) { return index < readers.size() ? readers[index].name : ""; }

std::string command_path(const ApiArgs& a) {
  std::string path(api_verb_name(a.verb.index()));
  if (const auto* seal = std::get_if<ApiSeal>(&a.verb)) {
    path += " ";
    path += seal_readers[seal->verb.index()].name;
  }
  return path;
}

namespace api {

std::string refuse_bind_shell() { return "BIND_SHELL_REFUSED: no instance holds this link token"; }

}  // namespace api

}  // namespace qel::cli

namespace qel::cli::defs {

using argparse::Arg;
using argparse::CmdDef;
using argparse::SubMode;

namespace {

const char* const link_help = "Shell link token (the per-link credential from launch)";
const char* const shell_id_help = "The shell instance id (must match the link token's instance)";
const char* const caller_id_help = "The calling endpoint id";

CmdDef verb(std::string name, std::string about, std::string long_about = {}) {
  CmdDef v;
  v.name = std::move(name);
  v.help = std::move(about);
  v.long_help = std::move(long_about);
  return v;
}

// A verb whose long about is its about, a full stop and further paragraphs.
CmdDef verb_with_paragraphs(std::string name, std::string about, std::initializer_list<const char*> more) {
  std::string long_about = about + ".";
  for (const char* p : more) long_about += std::string("\n\n") + p;
  return verb(std::move(name), std::move(about), std::move(long_about));
}

Arg id_arg() { return Arg::pos("id", 1).required(); }

// seed, listen, bind, bind-shell
void add_binding_verbs(CmdDef& api) {
  CmdDef seed = verb("seed", "Harness-hosted startup: record an ephemeral seed keyed by parent pid");
  seed.args = {
      Arg::opt("pid").parser(argparse::u32_parser).required(),
      Arg::opt("session_id").required(),
  };
  api.subs.push_back(std::move(seed));

  CmdDef listen = verb("listen", "Consume a seed and hold the perch + relay loop (blocks)");
  listen.args = {
      id_arg(),
      Arg::opt("parent_pid")
          .parser(argparse::u32_parser)
          .help("Override the parent-pid anchor (defaults to the self-discovered PPID)"),
      Arg::flag("once").help("Drain backlog + one receive cycle, then exit (testability)"),
      Arg::opt("subnet").help(
          "Anchor subnet for a NEW endpoint (required on a multi-subnet node — the anchor is assigned at creation, "
          "never guessed)"),
      Arg::opt("session_id")
          .help("Bind from this session id when the ephemeral seed is gone (a session going live late, or after a "
                "daemon restart). With no live seed and no session id, listen refuses (NO_SEED)"),
  };
  api.subs.push_back(std::move(listen));

  CmdDef bind = verb("bind", "Post-spawn bind of a session to its perch");
  bind.args = {
      id_arg(),
      Arg::opt("bind_session")
          .long_name("set-session-id")
          .help("The session id discovered post-spawn, written into the perch record"),
      Arg::opt("subnet").help("Anchor subnet for a NEW endpoint (see `listen`)"),
      Arg::opt("endpoint_type")
          .long_name("type")
          .default_value("live_agent")
          .help("The endpoint type tag (info.json `state`). Defaults to `live_agent` (the agent host); a non-agent "
                "endpoint — e.g. a `gateway` — binds with its own open-type tag. A revive keeps the prior type unless "
                "this overrides it"),
  };
  api.subs.push_back(std::move(bind));
  augment_auth_flags(api.subs.back());

  CmdDef bind_shell = verb(
      "bind-shell",
      "Shell-binary bind: the type=Shell flavor of `bind`. Resolves the instance **by link token alone** (the spawn "
      "template carries only `{link_token}` — \"owner from the link\") and flips it online. The credential IS the "
      "auth: no token, no bind");
  bind_shell.args = {
      Arg::opt("link_token").long_name("link").required().help("The link token the broker minted at launch"),
  };
  api.subs.push_back(std::move(bind_shell));
}

// state, echo-gate, poll, psyche-download
void add_activity_verbs(CmdDef& api) {
  CmdDef state = verb_with_paragraphs(
      "state", "Set activity state busy|idle (also arms the echo-gate sentinel)",
      {"Optionally carries the turn's IO payload for the event funnel: `busy` carries the USER_INPUT payload, `idle` "
       "the AGENT_OUTPUT end-of-turn payload. With no payload the call behaves exactly as it always has and emits "
       "nothing."});
  state.args = {
      Arg::pos("state", 1).required().possible_values({"busy", "idle"}),
      Arg::pos("id", 2).required(),
      Arg::flag("no_gate"),
      Arg::flag("payload_stdin")
          .help("Read the IO payload from **stdin**. Explicit because this verb is fired by adapters on every hook: "
                "sniffing a non-tty stdin would block forever on an inherited-but-idle pipe, wedging the hook"),
      Arg::opt("payload_file").help("Read the IO payload from a file"),
      Arg::flag("mid").help(
          "This payload is a MID-TURN span of agent output, not the turn's close: it is reported `busy` (the agent is "
          "still working) and is still `AGENT_OUTPUT`. Refused at `idle`, and refused with no payload — both are "
          "contradictions rather than events"),
  };
  api.subs.push_back(std::move(state));
  augment_auth_flags(api.subs.back());

  CmdDef echo_gate = verb("echo-gate", "Manage the echo-gate sentinel directly");
  echo_gate.args = {
      Arg::pos("action", 1).required().possible_values({"set", "clear"}),
      Arg::pos("id", 2).required(),
  };
  api.subs.push_back(std::move(echo_gate));
  augment_auth_flags(api.subs.back());

  CmdDef poll = verb(
      "poll",
      "Drain delivered messages (hook channel). With `--link` this is the shell-flavored relay drain: the link token "
      "is the auth, and the drained rows are the shell's MAC-stamped command/text/file frames");
  poll.args = {
      id_arg(),
      Arg::flag("include_deferred"),
      Arg::opt("link").help("Shell link token (the relay command-receipt drain)"),
  };
  api.subs.push_back(std::move(poll));
  augment_auth_flags(api.subs.back());

  CmdDef psyche = verb(
      "psyche-download",
      "Emit the agent's resume context (durable role/live/project tiers + any not-yet-synthesized commune/signoff drop "
      "as pending slices) to stdout, for the harness adapter's SessionStart hook to inject as additional context");
  psyche.args = {id_arg()};
  api.subs.push_back(std::move(psyche));
  augment_auth_flags(api.subs.back());
}

// worker-start, worker-stop, worker-poll
void add_worker_verbs(CmdDef& api) {
  CmdDef start = verb(
      "worker-start",
      "Create a nested worker perch under a parent. The worker id is minted by qel-core (`{parent}-w{N}`) and echoed "
      "as the bare id on stdout — the caller does NOT pass one. `--agent-id`/`--agent-type` are optional correlation "
      "metadata, never the perch identity");
  start.args = {
      Arg::pos("parent", 1).required(),
      Arg::opt("agent_id").help("Adapter's own agent id (correlation metadata only)"),
      Arg::opt("agent_type").help("Adapter's own agent type (correlation metadata only)"),
  };
  api.subs.push_back(std::move(start));
  augment_auth_flags(api.subs.back());

  CmdDef stop = verb("worker-stop", "Tear down a worker perch");
  stop.args = {id_arg()};
  api.subs.push_back(std::move(stop));
  augment_auth_flags(api.subs.back());

  CmdDef poll = verb("worker-poll", "Drain a worker perch's messages");
  poll.args = {id_arg()};
  api.subs.push_back(std::move(poll));
  augment_auth_flags(api.subs.back());
}

// boundary, session-end (shutdown stands at its own index further down)
void add_lifecycle_verbs(CmdDef& api) {
  CmdDef boundary =
      verb("boundary", "Rebind the perch to a new session_id, preserving identity (a context clear/compact boundary)");
  boundary.args = {
      Arg::pos("mode", 1).required().possible_values({"clear", "compact"}),
      Arg::pos("id", 2).required(),
      Arg::opt("to_session")
          .long_name("to-session-id")
          .required()
          .help("The new session id to rebind the perch to"),
  };
  api.subs.push_back(std::move(boundary));
  augment_auth_flags(api.subs.back());

  CmdDef session_end = verb("session-end", "Soft teardown (spool/history preserved); `--erase` hard-wipes");
  session_end.args = {id_arg(), Arg::flag("erase")};
  api.subs.push_back(std::move(session_end));
  augment_auth_flags(api.subs.back());
}

// presence, driven-by, endpoint-info
void add_identity_verbs(CmdDef& api) {
  CmdDef presence = verb("presence", "Report user/agent presence at this endpoint");
  presence.args = {id_arg()};
  api.subs.push_back(std::move(presence));
  augment_auth_flags(api.subs.back());

  CmdDef driven_by = verb("driven-by", "Report which node (if any) is remote-driving this endpoint");
  driven_by.args = {id_arg()};
  api.subs.push_back(std::move(driven_by));
  augment_auth_flags(api.subs.back());

  CmdDef info = verb(
      "endpoint-info",
      "Emit an endpoint's identity, where it runs, and which node (if any) is driving it, as JSON. With no id, reports "
      "the caller's own endpoint (like whoami); an explicit id reports that endpoint. Read-only");
  info.args = {Arg::pos("id", 1).help("The endpoint id to report on. Omit to self-resolve the caller's perch")};
  api.subs.push_back(std::move(info));
}

void add_seal_verb(CmdDef& api) {
  CmdDef seal = verb(
      "seal",
      "Wax seals: read a durable, citable proof of user authority over specific content. Read-only; answers on any "
      "member node of the seal's binding subnet");
  seal.sub_mode = SubMode::Required;
  CmdDef describe = verb(
      "describe",
      "Print the seal record's fields (token, content hash, minter, mint timestamp, ceremony kind) for a token. "
      "Read-only");
  describe.args = {Arg::pos("token", 1).required().help("The seal token to describe")};
  CmdDef verify = verb(
      "verify",
      "Verify content against a seal: the content arrives on **stdin**, its hash is recomputed over the exact bytes "
      "received, and the verdict is BOUND or NOT-BOUND with the record's fields. Exit 0 only when BOUND. With no "
      "content on stdin this refuses and points at `describe`");
  verify.args = {Arg::pos("token", 1).required().help("The seal token to verify against")};
  seal.subs = {std::move(describe), std::move(verify)};
  api.subs.push_back(std::move(seal));
}

// history-log, digest-entry
void add_ingestion_verbs(CmdDef& api) {
  CmdDef history = verb("history-log", "Append normalized history (body on stdin) to the native history store");
  history.args = {id_arg()};
  api.subs.push_back(std::move(history));
  augment_auth_flags(api.subs.back());

  CmdDef digest = verb(
      "digest-entry",
      "Push one digest-record (the published contract JSON line, on stdin) for a log-less adapter — appended to the "
      "perch's digest store, tailed by the session-digest projection");
  digest.args = {id_arg()};
  api.subs.push_back(std::move(digest));
  augment_auth_flags(api.subs.back());
}

// emit, drive-poll, tunnel (owner-shutdown stands last)
void add_shell_link_verbs(CmdDef& api) {
  CmdDef emit = verb(
      "emit",
      "Emit a Shell sensory payload to the owner's **live** session. REST-only by definition: never spooled, dropped "
      "with a diagnostic when the owner isn't live. The link token is the auth");
  emit.args = {
      id_arg(),
      Arg::opt("type").required(),
      Arg::pos("payload", 2).required().help("The sensory payload (descriptive text / encoded blob reference)"),
      Arg::opt("link").required().help(link_help),
  };
  api.subs.push_back(std::move(emit));

  CmdDef drive_poll = verb(
      "drive-poll",
      "Take-and-clear a Shell's pending ephemeral frames: the shell-side drain of the owner→shell control channel AND "
      "of the owner's pushed busy/idle state. REST-only, exactly-once — the daemon serves the single latest frame of "
      "each kind and ONLY when the link matches that slot's write-time stamp (no stale-control replay on relink). The "
      "link token is the auth (mirrors `emit`). Each pending frame prints to stdout on its own line, in class order: "
      "the drive frame, then the activity frame, then the attachment frame — so a poll may print none, one, or "
      "several. STDOUT carries frames and nothing else; the per-poll status line (`DRIVE_DELIVERED:` / "
      "`ACTIVITY_DELIVERED:` / `ATTACH_DELIVERED:` / `DRIVE_EMPTY:`) and every diagnostic go to STDERR, so a reader "
      "that merges the two streams sees non-frame lines interleaved and must not key on line count. Parse the `type` "
      "attribute and ignore what you don't know");
  drive_poll.args = {
      Arg::pos("id", 1).required().help(shell_id_help),
      Arg::opt("link").required().help(link_help),
  };
  api.subs.push_back(std::move(drive_poll));

  CmdDef tunnel = verb(
      "tunnel",
      "Use the shell end of the opaque byte TUNNEL: a held, reliable-ordered QUIC stream the channel taxonomy never "
      "reinterprets (first consumer: USB/IP URB traffic). `send` pipes raw stdin into the tunnel; `recv` drains "
      "buffered bytes to raw stdout. The link token is the auth (mirrors `drive-poll`); the stream resolves only "
      "under the live link generation. Poll-drained at the surface");
  tunnel.args = {
      Arg::pos("id", 1).required().help(shell_id_help),
      Arg::pos("direction", 2).required().help("`send` (raw stdin → tunnel) or `recv` (tunnel → raw stdout)"),
      Arg::opt("link").required().help(link_help),
  };
  api.subs.push_back(std::move(tunnel));
}

// access-refresh, empower, access-node-mode, access-node-surface-mode
void add_access_verbs(CmdDef& api) {
  CmdDef refresh = verb_with_paragraphs(
      "access-refresh",
      "Re-read the subnet-wide access fallbacks this node captured when it joined, after the subnet's mode has changed",
      {"Updates only the fallbacks the subnet supplies, never the access rules you set on this node, which stay "
       "yours. Only this node's engine room may run it, and only for a subnet it has been empowered over."});
  refresh.args = {
      Arg::pos("subnet", 1).required().help("The subnet whose captured fallbacks to refresh"),
      Arg::pos("id", 2).required().help(caller_id_help),
  };
  api.subs.push_back(std::move(refresh));
  augment_auth_flags(api.subs.back());

  CmdDef empower = verb_with_paragraphs(
      "empower",
      "Gain authority over a subnet's control-surface modes by proving that subnet's admin code, for the rest of this "
      "session",
      {"Only this node's engine room may run it. The grant ends when the session ends or the controller detaches — it "
       "is never stored."});
  empower.args = {
      Arg::pos("subnet", 1).required().help("The subnet to gain authority over"),
      Arg::pos("id", 2).required().help(caller_id_help),
      Arg::opt("admin_code").required().help("The subnet's current admin code"),
  };
  api.subs.push_back(std::move(empower));
  augment_auth_flags(api.subs.back());

  CmdDef node_mode = verb_with_paragraphs(
      "access-node-mode", "Set this node's own default posture for callers no rule names",
      {"Only this node's engine room may run it. It sets the node-wide default; the rules you wrote for particular "
       "endpoints and nodes are untouched."});
  node_mode.args = {
      Arg::pos("mode", 1)
          .required()
          .possible_values({"open", "closed"})
          .help("`open` (callers allowed unless a rule denies) or `closed` (callers blocked unless a rule allows)"),
      Arg::pos("id", 2).required().help(caller_id_help),
  };
  api.subs.push_back(std::move(node_mode));
  augment_auth_flags(api.subs.back());

  CmdDef surface_mode = verb_with_paragraphs(
      "access-node-surface-mode", "Set this node's own posture for ONE control surface",
      {"Only this node's engine room may run it. `unset` removes this node's entry for the surface, which is not the "
       "same as `open`: a surface that is on by default is on again, and an ordinary one falls back to this node's "
       "default posture."});
  surface_mode.args = {
      Arg::pos("surface", 1).required().help("The control surface to set a posture for (`DISCOVER`, `MSG`, …)"),
      Arg::pos("mode", 2)
          .required()
          .possible_values({"open", "closed", "unset"})
          .help("`open`, `closed`, or `unset` (remove this node's entry)"),
      Arg::pos("id", 3).required().help(caller_id_help),
  };
  api.subs.push_back(std::move(surface_mode));
  augment_auth_flags(api.subs.back());
}

// capability, hint, io-events, now-signal
void add_feed_verbs(CmdDef& api) {
  api.subs.push_back(verb("capability", "Print the adapter's declared capability (`hostable_types`)"));

  CmdDef hint = verb_with_paragraphs(
      "hint",
      "Keyword hints: the full user message arrives on **stdin**; emit at most one matched hint line (declaration "
      "order, first unseen wins) for the adapter's context channel. The per-session seen-set fires each hint once per "
      "`--session` (a `/clear` = a new session = re-armed). Select the manifest with a group-level option on `qel "
      "api`, before `hint`: `--manifest <path>` supplies a path, or `--adapter <name[:profile]>` resolves a "
      "registered adapter. If neither route resolves a manifest, the command refuses",
      {"**A THIN ALIAS over `now-signal`'s HINTS category** (ratified 2026-07-29): it survives so existing adapters "
       "keep working and gains no independent behaviour, because two verbs answering one question is how an adapter "
       "ends up injecting both."});
  hint.args = {Arg::opt("session").required().help("The harness session id keying the once-per-session seen-set")};
  api.subs.push_back(std::move(hint));

  CmdDef io_events = verb_with_paragraphs(
      "io-events",
      "The delta-cursored IO EVENT poll a harness adapter reads through. Answers the events this caller has not been "
      "shown and nothing else. `--session-id <sid>` keeps a per-session cursor the way `now-signal` keeps seen-sets — "
      "**the same flag that authenticates the call**, because the harness session is one identity and two flags "
      "spelt one apart would be two ways to be wrong about it. `--after <seq>` lets a caller carry its own cursor "
      "instead, the way `endpoint digest --after` does. One of the two is required, because a poll with no cursor "
      "could only replay the log",
      {"**A new session's first poll sees NOTHING and seeds silently** — history is `endpoint digest`'s job. Use "
       "`--json` for the adapter-facing envelope, which is emitted even when it is empty.",
       "**Authenticated like `api poll`**, and for the same reason: this hands back the session's verbatim user input "
       "and agent output, which is the payload class addressed to the endpoint's occupant. A `--token` caller has no "
       "session identity and therefore uses `--after`."});
  io_events.args = {
      Arg::pos("id", 1).required().help("The endpoint whose events to read"),
      Arg::opt("after")
          .parser(argparse::u64_parser)
          .help("Cursor: answer only with events newer than this seq. Wins over the session cursor when both are "
                "given, and writes no session cursor"),
      Arg::opt("limit")
          .parser(argparse::u64_parser)
          .help("Cap how many events one poll answers with. The rest are NOT dropped — they are the next poll's "
                "first rows, and the answer says it capped"),
  };
  api.subs.push_back(std::move(io_events));
  augment_auth_flags(api.subs.back());

  CmdDef now_signal = verb(
      "now-signal",
      "The ONE situational-awareness funnel: per-category XML under `<QEL-NOW-SIGNAL>`, DELTA-ONLY against "
      "per-session seen-sets, so a poll with nothing new prints NOTHING. Built to be injected on every turn-boundary "
      "hook");
  now_signal.args = {
      Arg::pos("id", 1).required().help(caller_id_help),
      Arg::opt("session")
          .required()
          .help("The harness session id keying every category's seen-set. A `/clear` is a new session and is "
                "entitled to the picture once"),
      Arg::opt("user_input").default_value("").help("The user's words this turn (ENDPOINT_MENTIONS, HINTS, MONICS)"),
      Arg::opt("agent_output").default_value("").help("The agent's words this turn (MONICS, HINTS)"),
      Arg::flag("spec_manifest").help("Take the category tuning from the manifest's `[io.now_signal]`"),
      Arg::opt("spec_file")
          .parser(argparse::path_parser)
          .help("Take the category tuning from this JSON file. Wins over `--spec-manifest`; unreadable or malformed "
                "reads as the default picture, never as a refusal"),
  };
  api.subs.push_back(std::move(now_signal));
}

}  // namespace

CmdDef& augment_auth_flags(CmdDef& verb) {
  verb.args.push_back(Arg::opt("token").help("Capability token proving association to the target perch"));
  verb.args.push_back(
      Arg::opt("session_id").help("Session id proving association (matches the perch's info.json)"));
  return verb;
}

CmdDef& augment_api_verbs(CmdDef& api) {
  add_binding_verbs(api);
  add_activity_verbs(api);
  add_worker_verbs(api);
  add_lifecycle_verbs(api);
  add_identity_verbs(api);
  add_seal_verb(api);
  add_ingestion_verbs(api);
  add_shell_link_verbs(api);
  add_access_verbs(api);
  add_feed_verbs(api);

  CmdDef shutdown = verb(
      "shutdown",
      "Graceful live-agent signoff: run the final context save BEFORE teardown, then soft-stop. The `qel shutdown` "
      "lifecycle path");
  shutdown.args = {id_arg()};
  api.subs.push_back(std::move(shutdown));
  augment_auth_flags(api.subs.back());

  CmdDef owner_shutdown = verb(
      "owner-shutdown",
      "A shell suspends its linked owner directly, bypassing agent comms — gated by the manifest `can_shutdown` "
      "pre-consent grant, fail-closed. The firing shell cascades offline with its siblings, by design");
  owner_shutdown.args = {
      Arg::pos("id", 1).required().help(shell_id_help),
      Arg::opt("link").required().help(link_help),
  };
  api.subs.push_back(std::move(owner_shutdown));
  return api;
}

CmdDef& augment_api_args(CmdDef& api) {
  api.args.push_back(
      Arg::opt("adapter").help(
          "adapter_name — the calling harness adapter. **Optional**: an explicit `name[:profile]` override for "
          "adapter dev/iteration. Omitted, `listen` resolves the owning adapter/profile at bind from the seed's "
          "parent pid (host_binaries → active-profile pointer → registered_at_ms)"));
  api.args.push_back(Arg::opt("manifest")
                         .parser(argparse::path_parser)
                         .help("Path to the adapter's runtime manifest (when the command needs it)"));
  augment_api_verbs(api);
  // A verb is required, and `qel api` given nothing shows its help.
  api.sub_mode = SubMode::Required;
  return api;
}

void define_api(CmdDef& api) { augment_api_args(api); }

}  // namespace qel::cli::defs
