/*
 * Builds a JSON Schema for manifest.toml and uses that same schema to find keys in a manifest text
 * that it does not name. Small helpers make schema fragments; structure and the two enum templates
 * join them with texts from kDescriptions, definitions gathers the types under "$defs", and
 * build_schema puts the root around them. unknown_keys parses a text and gives the tree, with a
 * newly built schema, to collect_unknown_keys, which goes down value and schema side by side and
 * has schema_alternatives resolve references and combinators at each level. Since both uses go
 * through build_schema, a key added to a structure call appears in the schema and is accepted by
 * the walk at once.
 */
#include "runtime/manifest/manifest_schema.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "runtime/manifest/manifest.hpp"

namespace qel::runtime::manifest {

using J = nlohmann::ordered_json;

namespace {

// ---------------------------------------------------------------------------------
// Description texts, keyed "Type" for a type and "Type.key" for a key or a variant.

struct Description {
  // Matched by exact text: a type name, a type and key joined by a dot, or either with ".2" added.
  // An id that matches nothing is not reported here; the schema simply lacks that description.
  std::string_view id;
  // Views of string literals, valid for the whole run of the program, so the lookup can return
  // them without a copy. Adjacent literals are joined when compiled, so a line break is in the
  // text only where "\n" is written.
  std::string_view text;
};

// clang-format off
constexpr Description kDescriptions[] = {
    {"Manifest", "A fully-parsed runtime manifest. Top-level sections map 1:1 to the\n"
     "`docs/MANIFEST.md` tables; all but `[adapter]` are optional so a minimal\n"
     "adapter declares only its header."},
    {"Manifest.hooks", "`[hooks.<event>]` — inbound hook table, keyed by harness event name."},
    {"Manifest.session", "`[session]` — watched-dir keys plus the `[session.<role>]` templates."},
    {"Manifest.env", "`[env.<VAR>]` — env-var inject/read table."},
    {"Manifest.digest", "`[digest]` — the adapter-declared session-digest extractor seam."},
    {"Manifest.io", "`[io]` — the adapter's IO-funnel compliance declaration. Absent ⇒ core\n"
     "parses NOTHING of this adapter's ingest, which makes migration safe."},
    {"Manifest.message-idle-translation-binary", "`[message-idle-translation-binary]` — opt-in adapter idle-delivery\n"
     "translation binary. A TABLE carrying a `path` scalar (modeled as a table,\n"
     "not a bare top-level scalar, so\n"
     "an author who writes it after another section cannot have it silently\n"
     "absorbed — and so it stays N+1 extensible). The binary is a pure\n"
     "stdin→stdout JSON-lines filter: qel-core feeds it `init`/`event`/`input`\n"
     "lines and reads back `{key}`/`{delay_ms}`/`{text}` keystroke-commands, which\n"
     "qel-core applies to the broker-held PTY atomically (qel-core owns every PTY\n"
     "write). qel-core LIFECYCLE-manages it (spawn when the qel-hosted endpoint\n"
     "comes up, terminate when it goes down). A NEW manifest primitive — NOT\n"
     "collapsed into `[inject]`/`notif_command` — though it shares the poll-feed\n"
     "substrate. Absent ⇒ no translation binary (idle inbound SPOOLS, poll-fed;\n"
     "the v0.11.0 raw-inject delivery path has been removed)."},
    {"Manifest.service", "`[service]` — the daemon-supervised ResidentService this adapter owns.\n"
     "Absent ⇒ the adapter has no supervised binary. Independent of\n"
     "`adapter.kind`: a shell adapter's service is the shape the first consumer\n"
     "ships, but nothing about the substrate requires a shell."},
    {"Manifest.shell", "`[shell]` body — present iff `adapter.kind = \"shell\"` (validated)."},
    {"Manifest.strings", "`[strings]` — an adapter-authored KV tree of **opaque data** (qel-core\n"
     "never executes a string; command templates live in their own sections\n"
     "behind registration). Dot-path-readable via `qel adapter get-string`, and\n"
     "it rides the same leaf-replace profile overlay as the rest of the manifest\n"
     "(a shipped or local profile may override base strings). Node-local; no\n"
     "cross-node sync. (CONTEXT.md §adapter strings.)"},
    {"Manifest.hints", "`[[hints]]` — once-per-session keyword hints (CONTEXT.md §keyword hints).\n"
     "**Order is significant** (first match wins). A profile overlays this by\n"
     "leaf-replace like any section — the array is replaced wholesale, never\n"
     "spliced (override/extend = re-declare)."},
    {"Adapter", "`[adapter]` — the manifest header, readable before any update (compat gate)."},
    {"Adapter.min_qel_core_version", "Lowest qel-core version this adapter tolerates (compat gate)."},
    {"Adapter.hostable_types", "Endpoint types this adapter can host (`LiveAgent`, `Worker`, …)."},
    {"Adapter.shortcut_basename", "Optional basename for the `qel endpoint run` picker's `<basename>-<id>`\n"
     "launcher shortcut. Absent ⇒ the harness-agnostic default\n"
     "`qel` (→ `qel-<id>`); an adapter sets this to brand its shortcuts\n"
     "(qel-coder-code → `cc`, giving `cc-<id>`). Additive + N-1-safe (omitted\n"
     "from serialization when absent). The picker reads it from the RESOLVED\n"
     "manifest of the selected adapter."},
    {"Adapter.web_short_path", "Optional served-name alias for the base adapter's core-owned `web/` root.\n"
     "The adapter facet exists even when this field is absent."},
    {"Adapter.docs_dir", "Optional ADAPTER-RELATIVE directory holding the adapter's own docs,\n"
     "served under the reserved `docs` segment of its adapter facet\n"
     "(`/<node>/a/<adapter>/docs/…`). Absent ⇒ that segment answers 404 naming\n"
     "the facet; it never falls through to the core-owned `web/` root, which\n"
     "keeps the meaning of an already-shipped URL fixed. Absolute paths and\n"
     "parent-directory escapes are refused by name at load AND re-resolved at\n"
     "request time."},
    {"Adapter.host_binaries", "The harness executable basenames this `kind=\"harness\"` adapter hosts\n"
     "agents inside (e.g. `host_binaries = [\"coder\"]`). This is the bind-time\n"
     "adapter-resolution match-key: a harness session's parent pid → its exe\n"
     "basename selects the candidate adapters\n"
     "whose `host_binaries` contains it (case-insensitive, `.exe`-stripped), so\n"
     "`listen`/`poll` resolve the owning adapter at bind with no mandatory\n"
     "`--adapter`. Additive + N-1-safe (omitted from serialization when empty,\n"
     "like `shortcut_basename`); an empty list is harmless (the adapter is never\n"
     "a bind-time candidate, only reachable via the explicit `--adapter`)."},
    {"AdapterKind", "The two adapter kinds. A `harness` hosts agents; a `shell` provides a driven\n"
     "surface (MANIFEST §Shell adapters)."},
    {"Session", "`[session]` — the watched-dir keys (`commune_dir`/`signoff_dir`) co-located\n"
     "with the fixed set of `[session.<role>]` command templates."},
    {"Session.resume", "`[session.resume]` — the agent's OWN-session NATIVE resume (the `self_`\n"
     "sibling, mirroring `psyche_init`→`psyche_resume`). Selected over `self_`\n"
     "when a bringup carries RESUME INTENT and this role is declared; absent ⇒\n"
     "fall back to `[session.self]` (full back-compat, and a resume then starts\n"
     "a blank transcript). The resume verbs are `qel endpoint resume <id>`,\n"
     "`qel go <id>` on an offline endpoint, and the picker's *Resume from\n"
     "history*. Resume is LATEST-ONLY: no verb takes a session argument, and one\n"
     "is refused rather than ignored. Keys qel-core fills are the SAME catalog\n"
     "as `self`: `{id}`, `{session_id}` (the resumed id), `{session_name}`,\n"
     "`{adapter_name}`.\n"
     "\n"
     "`{session_id}` is always a HARNESS-REPORTED session id read from the\n"
     "endpoint's ledger — never qel-core's own spawn-time provisional, which the\n"
     "harness has never seen and could not resolve. When the only thing on\n"
     "record is such a provisional, qel-core does NOT feed it to this template:\n"
     "it prints `RESUME_NO_HARNESS_SESSION:<id>` and starts a FRESH session\n"
     "through `[session.self]` instead. That is the third outcome of a resume,\n"
     "it is loud by design, and a declared `[session.resume]` will simply not\n"
     "run for it."},
    {"Session.notif", "`[session.notif]` — the endpoint-native notification render: an OS toast,\n"
     "a Tallyhorn `alert-symbol`, anything the adapter can run. Spawned\n"
     "detached when a notif surfaces at this endpoint, combinable with the\n"
     "agent-surface delivery. Keys qel-core fills: `{notif_id}`,\n"
     "`{notif_from}`, `{notif_subnet}`, `{notif_body}`."},
    {"SessionRole", "`[session.<role>]` — one opaque outbound command template plus its spawn\n"
     "context. Model/tools/flags all live inside `command`, never as fields\n"
     "(MANIFEST §session roles). No nested tables here (keeps TOML round-trip\n"
     "emission scalar-before-table clean)."},
    {"SessionRole.command", "Opaque command line, with `{key}` substitution placeholders."},
    {"SessionRole.recursion_guard_env", "Env var stamped (`=1`) on this role's spawned process so the child's own\n"
     "hooks bail instead of recursing (recursion guard). Honored for ANY role\n"
     "that declares the field — core keys on the field, never on a role name."},
    {"SessionRole.env_remove", "Env vars to strip from the child's inherited environment."},
    {"SessionRole.keys", "Substitution keys qel-core guarantees to fill for this role."},
    {"SessionRole.invocation_budget_secs", "How long a BOUNDED invocation of this role may run before qel-core kills it,\n"
     "in seconds. The adapter declares it because the adapter is the only party that\n"
     "knows what its own model costs; qel-core clamps it so a declaration cannot buy\n"
     "an unbounded spawn.\n"
     "\n"
     "Absent ⇒ [`DEFAULT_INVOCATION_BUDGET_SECS`]. Above the ceiling ⇒ clamped to\n"
     "[`MAX_INVOCATION_BUDGET_SECS`]. Read through [`invocation_budget`] at every\n"
     "bounded spawn — the resolution keys on THIS FIELD, never on which role it is\n"
     "(the same discipline `recursion_guard_env` carries)."},
    {"EnvVar", "`[env.<VAR>]` — a single env-var directive."},
    {"EnvVar.value", "Value to inject (with substitution); required for `inject`."},
    {"EnvVar.channel", "Harness-hosted injection channel (qel-hosted inherits from the broker)."},
    {"Hook", "`[hooks.<event>]` — one harness event → the `api` command it fires, the\n"
     "stdin fields it maps, and whether it can surface context to the agent."},
    {"Hook.fires", "Opaque `api …` command line the harness invokes for this event."},
    {"Hook.can_inject", "Whether this hook can inject context (false ⇒ sentinel/relay fallback)."},
    {"Hint", "`[[hints]]` — one once-per-session keyword hint (CONTEXT.md §keyword hints).\n"
     "The adapter's user-prompt hook pipes the full user message to `qel api hint`;\n"
     "a matching keyword surfaces `text` to the agent's context channel, at most\n"
     "once per session and once per message."},
    {"Hint.keywords", "Keywords that fire the hint — literal **case-insensitive substrings** by\n"
     "default; compiled as **regex** patterns when `regex = true`."},
    {"Hint.text", "The hint text surfaced when a keyword matches."},
    {"Hint.regex", "Treat `keywords` as regex patterns instead of literal substrings."},
    {"Identity", "`[identity]` — how the harness's session id is obtained."},
    {"Identity.parent_ancestor_name", "Process-tree anchor name when `session_id` is absent."},
    {"SessionIdSource.post_spawn", "Discovered after spawn (process-tree / wrapper handoff)."},
    {"SessionIdSource.uuid_inject", "Injected as a UUID the harness echoes back."},
    {"Io", "`[io]` — the adapter's IO-funnel declaration.\n"
     "\n"
     "**The default is OFF, and that is the whole point.** Operator ruling 9\n"
     "enables core-side shortform per-adapter only on an explicit compliance\n"
     "declaration, because an adapter shipping its own parser must remain the ONLY\n"
     "parser until its own release deletes that parser and declares here, in one\n"
     "change. A default-on core would double-fire against every adapter already in\n"
     "the field the moment core upgraded — the exact window the ruling forbids.\n"
     "\n"
     "`shortform` is ruling 8's opt-out for an exotic harness whose output cannot\n"
     "live with the grammar: absent means enabled (declaring compliance is a\n"
     "statement that the adapter is ready), `false` disables just this reader while\n"
     "leaving the declaration standing. It is ONE switch over BOTH shortform\n"
     "markers — the `@<…@>` dispatch tag and the `;;` seal mint — because ruling 8\n"
     "makes them one feature with one suppression grammar, and a knob each would\n"
     "be two answers to the question \"does core parse my output\"."},
    {"Io.compliance", "The adapter declares it is IO-funnel compliant: its own local parsers are\n"
     "gone as of this release, so core may parse its ingest."},
    {"Io.shortform", "Opt out of core-side shortform parsing — BOTH the `@<…@>` dispatch tag\n"
     "and the `;;` seal mint — while staying compliant. Absent ⇒ enabled."},
    {"Io.now_signal", "`[io.now_signal]` — standing now-signal tuning for this adapter.\n"
     "Absent ⇒ the default picture."},
    {"NowSignalSpec", "`[io.now_signal]` — which now-signal categories this adapter wants, and how\n"
     "much of each.\n"
     "\n"
     "**It narrows and tunes; it never invents.** Names outside the closed v1\n"
     "vocabulary are ignored by the reader rather than refused here: an adapter may\n"
     "legitimately carry a deferred category's name ahead of core building it, and\n"
     "a manifest that will not LOAD over a forward-looking category is a manifest\n"
     "that makes the deferral cost the adapter something."},
    {"NowSignalSpec.only", "When non-empty, the ONLY categories to render."},
    {"NowSignalSpec.without", "Categories to suppress."},
    {"NowSignalSpec.max_lines", "A per-poll cap on lines per category."},
    {"History", "`[history]` — transcript access strategy."},
    {"History.fetcher", "`fetcher` strategy: adapter binary emitting normalized history."},
    {"History.locate_template", "`locate_normalize` strategy: where the raw transcript lives."},
    {"History.normalize_command", "`locate_normalize` strategy: command normalizing the raw transcript."},
    {"HistoryStrategy.fetcher", "qel-core asks the adapter (pull, adapter binary emits normalized)."},
    {"HistoryStrategy.locate_normalize", "qel-core locates the raw transcript then normalizes it."},
    {"HistoryStrategy.native", "Adapter pushes via `api history-log`; qel-core stores (Path-B)."},
    {"Digest", "`[digest]` — the session-digest extractor seam. Reverses the prior \"no\n"
     "manifest seam\" stance: the digest gets its **own** adapter-declared\n"
     "extractor, distinct from `[history]` (which stays opaque + single-session and\n"
     "feeds the echo-commune verbatim). The extractor maps the harness's **native**\n"
     "log → the published `{role, text, tool, ts}` digest-record contract\n"
     "([`qel_term::DigestRecord`]).\n"
     "\n"
     "**Imperative, not a DSL**: real harness logs are nested\n"
     "(one line → many entries, mixed block lists, types to filter) — a flat\n"
     "declarative map cannot express them, and a map powerful enough is a reinvented\n"
     "language. So the extractor is an opaque command qel-core never parses, exactly\n"
     "like every other manifest template.\n"
     "\n"
     "**Source.** By default the extractor reads the **same files as `[history]`**\n"
     "(the `locate_template`; DRY). An adapter may override with `source` (the\n"
     "own-source escape hatch). `api digest-entry` push remains the always-available\n"
     "fallback for a log-less adapter (which declares no `[digest]` at all).\n"
     "\n"
     "**Presentation.** `window_turns`, `arg_truncation`, and `sprint_collapse` are\n"
     "adapter-declared **defaults** any consumer may override at pull/subscribe;\n"
     "qel-core ships fallback defaults ([`qel_term::DigestConfig`]) when absent. The\n"
     "fixed \"~3 turns\" is no longer an qel-core requirement."},
    {"Digest.strategy", "Which side locates the transcript. Absent ⇒\n"
     "`locate_normalize` (qel-core locates + pre-reads `source`) — the original\n"
     "behavior, so every pre-strategy manifest parses unchanged."},
    {"Digest.extractor", "Opaque extractor command: native harness log → the `{role,text,tool,ts}`\n"
     "contract (one JSON record per output line). `{key}` substitution applies\n"
     "(`{session_id}`, the perch-bound `{cwd}`, captured `[env] direction=\"read\"`\n"
     "vars, and — in `locate_normalize` mode — `{source}` for the resolved path)."},
    {"Digest.source", "Own-source escape hatch (`locate_normalize` only): a `locate_template` for\n"
     "the log file the extractor reads. Absent ⇒ reuse `[history].locate_template`\n"
     "(DRY). Ignored under `fetcher` (the extractor locates itself)."},
    {"Digest.window_turns", "Adapter-default window depth (user turns kept). Absent ⇒ qel-core fallback."},
    {"Digest.arg_truncation", "Adapter-default tool-arg truncation width. Absent ⇒ qel-core fallback."},
    {"Digest.sprint_collapse", "Adapter-default for collapsing consecutive tool records into one sprint.\n"
     "Absent ⇒ qel-core fallback (collapse on)."},
    {"DigestStrategy", "`[digest]` locate-ownership strategy — mirrors [`HistoryStrategy`]'s\n"
     "locate/normalize split, applied to the digest extractor.\n"
     "Which side LOCATES the transcript:\n"
     "- `locate_normalize` (default, back-compat): **qel-core** resolves the single\n"
     "  `source` template to one file, reads it, and pipes the bytes to the extractor\n"
     "  on stdin. Correct for a trivial single-file, fully-templatable layout.\n"
     "- `fetcher`: the **adapter's** extractor locates + reads + emits normalized\n"
     "  records itself; qel-core only runs it bounded and consumes stdout (no locate,\n"
     "  no pre-read). Required for a PARTITIONED layout qel-core cannot express as one\n"
     "  template — e.g. Coder Code's `projects/<munge(cwd)>/<session_id>.jsonl` or a\n"
     "  date-globbed rollout tree — the CONTEXT §history \"the adapter owns the locate\"\n"
     "  case. qel-core feeds the extractor only the harness-NEUTRAL inputs it owns\n"
     "  (`{session_id}`, the perch-bound `{cwd}`, and captured `[env] direction=\"read\"`\n"
     "  vars), never a harness-specific project slug."},
    {"DigestStrategy.locate_normalize", "qel-core locates the single `source` file and pipes its bytes to the\n"
     "extractor (the original behavior and the default for back-compat)."},
    {"DigestStrategy.fetcher", "The adapter's extractor locates + reads + emits; qel-core runs it bounded\n"
     "and consumes stdout (no `source`, no pre-read)."},
    {"Inject", "`[inject]` — inject-input methods per activity state."},
    {"IdleTranslationBinary.command", "The opaque command qel-core spawns and lifecycle-manages: program + args,\n"
     "with `{adapter_dir}`/`{adapter_name}` substitution; the\n"
     "program token resolves against `install_dir` like `[digest].extractor` /\n"
     "`[session.psyche_resume]`. The spawn + stdin/stdout JSON-lines protocol is\n"
     "unchanged — `command` only alters how the executable+args are located.\n"
     "Folds `coder-qel translate` into the one consolidated adapter binary."},
    {"IdleTranslationBinary.path", "**Deprecated**: the bare binary PATH qel-core spawns. Keeps\n"
     "parsing (manifest forward/back-compat) but warns at registration steering\n"
     "to `command`. Resolved against `install_dir`; a single program token (no\n"
     "substitution, never re-tokenized). Exactly one of `{command, path}` —\n"
     "both-set is refused at validation; neither = no translation binary."},
    {"Service", "`[service]` — a **ResidentService**: a binary the DAEMON supervises on the\n"
     "adapter's behalf. Core-owned from birth — spawned job-neutrally by the daemon,\n"
     "so it is never a shell's child (`/T` tree-kill cannot reach\n"
     "it) and never inside a launching terminal's Job Object. It has no perch, no\n"
     "identity, and no address; a service needing a two-way agent-facing surface\n"
     "has one at its adapter's endpoint/shell layer."},
    {"Service.command", "The opaque command the daemon spawns: program + args, with\n"
     "`{adapter_dir}`/`{adapter_name}` substitution, the program token\n"
     "resolving against `install_dir` before `PATH` exactly as\n"
     "`[digest].extractor` and `[message-idle-translation-binary].command` do,\n"
     "using one resolution primitive with no parallel path."},
    {"Service.start", "When the supervisor reconciles this service toward running. REQUIRED —\n"
     "there is deliberately no default: the choice decides whether a\n"
     "least-trusted third-party binary rises with the daemon itself, and an\n"
     "adapter author must say so rather than inherit it."},
    {"Service.stop_grace_ms", "Cooperative-exit grace, in milliseconds, before the supervisor stops\n"
     "waiting and force-kills (quiesce is exit-when-safe + deadline: delay is\n"
     "possible, veto is not)."},
    {"ServiceStart", "`[service].start` — the reconcile trigger."},
    {"ServiceStart.boot", "**Desired-state-running**, not an event: the supervisor reconciles\n"
     "toward running at daemon boot, at adapter registration against a live\n"
     "daemon (installing an adapter never requires restarting qel to bring its\n"
     "service up), at update-hold release, and at first shell bind as the\n"
     "defensive ensure."},
    {"ServiceStart.bind", "Lazy: starts at the adapter's first shell bind. Supervised identically\n"
     "once running."},
    {"Update", "`[update]` — adapter self-update directive (parsed in M2a; conducted in M3)."},
    {"Update.command", "`delegated` avenue: the command qel-core delegates to."},
    {"Update.repo", "`file_pull` / `gh_release` avenue: source repo. For `gh_release` this is\n"
     "the `user/repo` whose **GitHub releases** the adapter ships updates from."},
    {"Update.path_regex", "`file_pull` avenue: path selector."},
    {"Update.asset", "`gh_release` avenue: the release **asset** name to fetch (the adapter\n"
     "`.qel` archive). Absent ⇒ the default `adapter.qel`, matching the\n"
     "`qel adapter add --release` acquisition primitive. Not applicable to\n"
     "`delegated` / `file_pull`."},
    {"Update.signing_key", "The adapter's Ed25519 **content-signing public key** (64 hex chars / 32\n"
     "bytes). qel-core verifies a pulled payload against this per-adapter key\n"
     "before applying it — the adapter author signs their own releases;\n"
     "qel-core's release key stays scoped to qel-core. **Required for\n"
     "`file_pull`** (there are bytes to verify); **optional for `gh_release`**\n"
     "(absent ⇒ HTTPS+GitHub first-acquisition trust, the same trust\n"
     "`qel adapter add --release` and the installer first-fetch place; present\n"
     "⇒ the fetched `.qel` is verified fail-closed against this key); not\n"
     "applicable to `delegated` (opaque updater)."},
    {"Update.self_verifies", "`delegated` avenue: the adapter attests its own updater verifies the\n"
     "content it installs (e.g. `coder.exe plugin update` checks its own\n"
     "signatures). qel-core cannot see a delegated updater's bytes, so it\n"
     "delegates the trust **only** when this is set; an unattested delegated\n"
     "update is skipped as unverifiable."},
    {"Update.uninstall", "Optional inverse of install — run by `qel adapter remove` once the adapter\n"
     "is quiesced (the mirror of `qel adapter add`, which reuses this section as\n"
     "the install mechanism). Absent ⇒ qel-core's default cleanup. (Modeled in\n"
     "M2a; conducted with adapter-registration later.)"},
    {"Update.message", "Optional plain (multi-line) human notice surfaced to stdout —\n"
     "markdown-rendered (the helpfmt prose path) — **only when `qel adapter\n"
     "update` actually APPLIES an update** (version changed), never on a\n"
     "no-op. Read from the newly-installed manifest; avenue-agnostic\n"
     "(`gh_release` / `delegated` / `file_pull`). No `{key}` substitution.\n"
     "Use: an adapter telling the operator a post-update action (e.g. \"run\n"
     "`/reload-plugins` in any ongoing sessions\")."},
    {"Update.post", "`[update.post]` — an **avenue-agnostic** delegated post-step run\n"
     "AFTER the primary avenue resolves, in the same `qel adapter update`.\n"
     "Absent ⇒ today's behavior exactly (an applied update fires `message`)."},
    {"UpdateAvenue.delegated", "Delegate to the adapter's own updater (e.g. `coder plugin update`)."},
    {"UpdateAvenue.file_pull", "qel-core pulls files from a repo."},
    {"UpdateAvenue.gh_release", "qel-core ships updates from the adapter's own **GitHub releases**:\n"
     "compare the repo's latest release version against the installed adapter\n"
     "version and, when newer, fetch the release `.qel` archive using the same\n"
     "primitive as `qel adapter add --release`, verify it against an optional\n"
     "`signing_key` (else HTTPS+GitHub trust), and re-register. No\n"
     "signing tooling or plugin coupling required of the adapter author."},
    {"UpdatePost", "`[update.post]` — an avenue-agnostic delegated post-step run after the\n"
     "primary `[update]` avenue (gh_release / file_pull / delegated) resolves,\n"
     "in the same `qel adapter update`. Runs **unconditionally** — even when the\n"
     "adapter pull was a version no-op — because the post-step does its own\n"
     "idempotent check (e.g. `coder plugin update`). qel-core feeds it the update\n"
     "outcome as one stdin JSON line (`adapter_applied`, `adapter_name`,\n"
     "`profile_name`, `version`, `previous_version`, `adapter_dir`; additive keys)\n"
     "and reads its stdout to arbitrate the post-update notice (custom text\n"
     "supersedes `[update].message`; the reserved sentinel fires the static\n"
     "`[update].message`; empty = no notice). exit code is orthogonal (0 ok /\n"
     "nonzero failed). Failure-isolated: a committed `gh_release` pull is never\n"
     "rolled back if the post-step fails."},
    {"UpdatePost.command", "The command qel-core runs after pull+re-register. Opaque; `{adapter_dir}`/\n"
     "`{adapter_name}` substitution; the program token resolves against the\n"
     "install dir. Validated non-empty."},
    {"UpdatePost.self_verifies", "The post-step attests it verifies the content it installs (mirrors\n"
     "`[update].self_verifies` for the delegated avenue — e.g. `coder plugin\n"
     "update` checks its own signatures). Attestation metadata; the post-step\n"
     "runs unconditionally regardless (the trust model around delegated content\n"
     "the post-step installs, not an execution gate)."},
    {"Transport", "Fetch transport for the `gh_release` avenue (and `qel adapter add --release`):\n"
     "how qel-core retrieves the release asset bytes and latest-release version."},
    {"Transport.gh", "Shell the pre-authorized `gh` CLI (`gh release download` for the asset,\n"
     "`gh api` for the version) — the private-repo path. `gh` honors OAuth +\n"
     "`GH_TOKEN`, so qel-core never custodies a token."},
    {"Transport.auto", "Prefer `gh` when it is installed and authenticated, else fall back to\n"
     "HTTPS. The default."},
    {"Shell", "`[shell]` — the body of a `kind = \"shell\"` adapter (a driven surface)."},
    {"Shell.spawn", "Broker-launched opaque spawn command."},
    {"Shell.ephemeral", "Ephemeral ⇒ no offline perch + no history retention."},
    {"Shell.command_receipt", "How the shell receives agent commands."},
    {"Shell.pre_close", "Instruction sent to the binary on link-break."},
    {"Shell.close_timeout_ms", "Graceful-termination window before force-close."},
    {"Shell.persistent", "Auto-online whenever the owner endpoint is online."},
    {"Shell.wake_command", "Long-running wake-watcher run WHILE offline; exit ⇒ revive."},
    {"Shell.can_shutdown", "Whether the shell may fire `api owner-shutdown` to suspend its owner."},
    {"Shell.require_approval", "Per-spawn user approval gate (floor; a node/endpoint setting may tighten).\n"
     "Absent ⇒ `none`. (Modeled now; conducted when shells land.)"},
    {"Shell.max_instances_per_owner", "Optional ceiling on concurrent-existing instances per owner endpoint\n"
     "(online + offline both count). Absent ⇒ unlimited."},
    {"Shell.over_cap", "What happens at the cap: `reject` (default) or `approve` (per-spawn\n"
     "approval beyond the cap; does not raise it). Only meaningful with a cap."},
    {"Shell.capabilities", "`[shell.capabilities]` — the command vocabulary (agent→shell)."},
    {"Shell.sensory", "`[shell.sensory]` — the sensory vocabulary (shell→agent)."},
    {"Shell.drive", "`[shell.drive]` — the drive vocabulary (agent→shell, REST-only ephemeral\n"
     "control). The owner→shell mirror of `[shell.sensory]`."},
    {"Shell.tunnel", "`[shell.tunnel]` — opt-in for the opaque reliable-ordered byte tunnel.\n"
     "Absent ⇒ no tunnel."},
    {"ShellCapability", "One entry in `[shell.capabilities]` — a command and its argument names.\n"
     "\n"
     "A capability may carry its own **act-gate**: the same `require_approval`\n"
     "enum the spawn gate uses, riding the individual op so the\n"
     "*dangerous act* is gated, not just the spawn. An optional `class_key` scopes\n"
     "the written grant finer than the op id — granted per `(owner × class × node)`\n"
     "(the usbip `attach`'s device class), so a remembered HID-class grant never\n"
     "authorizes a storage-class act. Spawn gates govern existence; capability\n"
     "gates govern acts (CONTEXT §\"per-capability approval gates\")."},
    {"ShellCapability.require_approval", "Per-act approval gate (floor; a node/endpoint setting may tighten).\n"
     "Absent ⇒ `none` (ungated)."},
    {"ShellCapability.class_key", "Optional grant-qualifier class so a grant scopes finer than the op id\n"
     "(`(owner × class × node)`). Only meaningful with a gated `require_approval`."},
    {"Sensory", "`[shell.sensory]` — the sensory payload types a shell may emit."},
    {"Drive", "`[shell.drive]` — the drive payload types an agent may push to a shell. The\n"
     "owner→shell mirror of [`Sensory`]: REST-only, ephemeral latest-wins, never\n"
     "spooled."},
    {"Tunnel", "`[shell.tunnel]` — the opt-in for the opaque reliable-ordered byte tunnel: a\n"
     "dedicated QUIC stream pair bound to the owner↔shell link, carrying wire\n"
     "protocol traffic the channel taxonomy must NOT reinterpret\n"
     "(first consumer: USB/IP URB traffic). Not enveloped, not MAC-framed, not\n"
     "spooled; the link lifecycle governs it (a link-break closes the tunnel).\n"
     "Reliable-ordered ⇒ congestion surfaces as lag never loss ⇒ on-LAN posture."},
    {"Tunnel.enable", "Whether this shell opens the opaque tunnel on link-up."},
    {"Tunnel.protocol", "Optional diagnostic label for the opaque wire protocol (e.g. `usbip-urb`).\n"
     "Informational only — the substrate never interprets tunnel bytes."},
    {"ShellApproval", "Per-shell instantiation-approval mode (`require_approval`). Reuses the consent\n"
     "plumbing: `remembered` lets allow-always write a persistent grant; `always`\n"
     "suppresses allow-always (prompt every spawn)."},
    {"ShellApproval.none", "No approval (default — matches the system's everything-opt-in posture)."},
    {"ShellApproval.remembered", "Prompt; allow-always persists a grant, later spawns auto-allow."},
    {"ShellApproval.always", "Prompt on every spawn; allow-always suppressed (no persistent grant)."},
    {"OverCap", "What happens when an owner is at its `max_instances_per_owner` cap."},
    {"OverCap.reject", "Refuse the spawn outright (default)."},
    {"OverCap.approve", "Require per-spawn approval beyond the cap (does not raise the cap)."},
    {"Manifest.profiles", "`[profiles.<name>]` — **shipped** profile overlays: sparse leaf-replace\n"
     "overlays declared by the adapter dev inside the parent manifest, updating\n"
     "as one unit with it. Stored raw ([`TomlValue`]); [`profile::apply_profile`]\n"
     "merges one onto the base and re-validates the complete manifest. A bare\n"
     "`adapter_name` ignores these (parent unmodified); the composite\n"
     "`<adapter>:<profile>` selects one. **Local** (node-local, user-authored)\n"
     "profiles live beside the adapter in the registry, never here.\n"
     "(CONTEXT.md §adapter profile.)"},
    {"IdleTranslationBinary", "`[message-idle-translation-binary]` — the opt-in idle-delivery translation\n"
     "binary. Modeled as a table so the contract degrades gracefully: the table\n"
     "does NOT refuse unknown keys, so a newer adapter declaring a future key\n"
     "(e.g. a spawn timeout) parses fine on an older qel-core — the key is ignored,\n"
     "never a hard failure, because adapter authors build this lifecycle-binary\n"
     "contract blind from the published docs and it must stay forward-compatible.\n"
     "Known keys: `command` (preferred) and the deprecated `path`."},
    {"Service.2", "\n\n"
     "The table does not refuse unknown keys, for the same reason as\n"
     "`[message-idle-translation-binary]`: a newer adapter declaring a future key\n"
     "against an older qel-core parses fine rather than hard-failing an adapter\n"
     "whose author built blind from the published docs."},
    {"UpdatePost.2", "\n"
     "A table (not a bare command) so unknown future keys degrade gracefully: they\n"
     "are ignored, never refused."},
    {"Update.transport", "Fetch transport for the `gh_release` avenue: `https` fetches directly with\n"
     "the built-in HTTP client (public repos), `gh` shells the pre-authorized `gh`\n"
     "CLI (the private-repo path), `auto` (the default) prefers `gh` when it is\n"
     "installed and authenticated, else HTTPS. `gh` honors OAuth + `GH_TOKEN`, so\n"
     "qel-core custodies no token. Additive to the existing fetch path; not\n"
     "applicable to `delegated` / `file_pull`. Absent ⇒ `auto` (N-1-safe)."},
    {"Transport.https", "Fetch directly over HTTPS with the built-in HTTP client — the public-repo\n"
     "path, and the behavior before this setting existed."},
};
// clang-format on

// The description of a type or key, composed where a text has two parts.
std::optional<std::string> description(std::string_view id) {
  // A linear search that stops at the first match, so of two entries with one id the later is not
  // used. The result is a view of the table's text and not of the key, which matters because the
  // key may be a temporary string.
  auto find = [](std::string_view key) -> std::optional<std::string_view> {
    for (const auto& d : kDescriptions) {
      if (d.id == key) return d.text;
    }
    return std::nullopt;
  };
  auto first = find(id);
  // Without a first part there is no description, even if a ".2" entry exists. Callers then leave
  // out the "description" member instead of writing an empty one; "Adapter.name", for one, has no
  // entry.
  if (!first) return std::nullopt;
  std::string out(*first);
  // The second part is added with no separator, so its text brings its own line breaks:
  // "Service.2" begins with two and opens a new paragraph, "UpdatePost.2" begins with one. The
  // suffix looks like a key, so a key named "2" would be taken for a continuation of its type's
  // text.
  if (auto more = find(std::string(id) + ".2")) out += *more;
  return out;
}

// ---------------------------------------------------------------------------------
// Schema pieces.

J ref(std::string_view name) { return J{{"$ref", "#/$defs/" + std::string(name)}}; }
// The outer braces hold one pair that starts with a string, which nlohmann::json reads as an
// object with one member: type_of("string") is {"type":"string"}.
J type_of(std::string_view t) { return J{{"type", t}}; }
// Lets the value be null as well: nullable("string") gives {"type":["string","null"]}. Whether the
// key may be left out is a separate matter, decided by Prop::required.
J nullable(std::string_view t) { return J{{"type", J::array({t, "null"})}}; }
// A reference cannot stand in a "type" list, so null is joined to it through "anyOf".
// schema_alternatives later splits this into the referenced type and the null type, and the null
// one adds no keys to the walk.
J optional_ref(std::string_view name) { return J{{"anyOf", J::array({ref(name), type_of("null")})}}; }
// uint("uint32", true) gives {"type":["integer","null"],"format":"uint32","minimum":0}. In JSON
// Schema "minimum" applies to numbers only, so null still passes. No upper bound is written; the
// width is told by the format name alone.
J uint(std::string_view format, bool optional = false) {
  J j = optional ? nullable("integer") : type_of("integer");
  j["format"] = format;
  j["minimum"] = 0;
  return j;
}
J string_list() { return J{{"type", "array"}, {"items", type_of("string")}}; }
// "items" is the member collect_unknown_keys looks for when a value is an array, so a list of
// tables needs this shape for the keys of its elements to be checked.
J list_of(J items) { return J{{"type", "array"}, {"items", std::move(items)}}; }
// For tables whose key names the manifest's author chooses, such as events and variables. An
// "additionalProperties" that is a schema and not a boolean tells the walk to accept each name and
// check only the entry under it.
J map_of(J entry) { return J{{"type", "object"}, {"additionalProperties", std::move(entry)}}; }
// The boolean true ends the walk at this table, so nothing below [profiles] or [strings] is
// compared with known keys. A misspelt key inside a profile overlay therefore gives no finding.
J free_map() { return J{{"type", "object"}, {"additionalProperties", true}}; }

// One key of a structure. The tables in definitions and build_schema fill it by position, so the
// order of these fields must not change: {"kind", ref("AdapterKind"), false, J("harness")} reads
// as key, schema, required, default.
struct Prop {
  // The name as written in the manifest. It is also the second half of the description id, so
  // renaming a key means renaming its entry in kDescriptions.
  std::string_view key;
  J schema;
  // Puts the key in the "required" list of its structure. It is independent of null: a key that is
  // neither required nor nullable may be left out but may not be null.
  bool required = false;
  // Empty means that no "default" member is written. A default of JSON false is not empty and is
  // written, which is why property tests whether the optional holds something and not what it
  // holds.
  std::optional<J> default_value = std::nullopt;
};

// A key's schema object: its description and default first, then its own schema.
J property(std::string_view type, const Prop& p) {
  J out = J::object();
  // The type is part of the id because key names repeat across types: "command" occurs in
  // SessionRole, Service and UpdatePost, each with its own text.
  if (auto d = description(std::string(type) + "." + std::string(p.key))) out["description"] = *d;
  if (p.default_value) out["default"] = *p.default_value;
  // The members are copied one by one, since assigning the whole schema would drop the two set
  // above. Adapter.kind, which has no description, becomes
  // {"default":"harness","$ref":"#/$defs/AdapterKind"}; draft 2020-12 allows other members beside
  // "$ref".
  for (auto it = p.schema.begin(); it != p.schema.end(); ++it) out[it.key()] = it.value();
  return out;
}

// The result has no "additionalProperties", so by the rules of JSON Schema an unknown key is still
// valid. Finding such keys is left to collect_unknown_keys, which compares a table with the
// "properties" written here.
J structure(std::string_view type, const std::vector<Prop>& props) {
  J out = J::object();
  if (auto d = description(type)) out["description"] = *d;
  out["type"] = "object";
  J required = J::array();
  for (const auto& p : props) {
    // Collected in the order of the rows; for Adapter this gives
    // ["name","version","min_qel_core_version"].
    if (p.required) required.push_back(p.key);
  }
  // Left out when no key is required, as for Session, instead of writing an empty list.
  if (!required.empty()) out["required"] = required;
  J properties = J::object();
  // The keys come out in row order because ordered_json keeps the order of insertion. A key listed
  // twice would keep its first place and take the later schema.
  for (const auto& p : props) properties[std::string(p.key)] = property(type, p);
  out["properties"] = properties;
  return out;
}

// An enumeration of bare names: {"type":"string","enum":[...]}. Both the type name and the value
// names come from EnumTraits<E>, so a name added there reaches the schema with no change here. The
// type name is also the description id; EnvDirection has no entry, so its definition has no
// "description".
template <class E>
J plain_enum() {
  J out = J::object();
  std::string_view type = EnumTraits<E>::type_name;
  if (auto d = description(type)) out["description"] = *d;
  out["type"] = "string";
  J names = J::array();
  for (auto n : EnumTraits<E>::names) names.push_back(n);
  out["enum"] = names;
  return out;
}

// Makes one object per variant, since an "enum" list has no place for a text on each name. The
// name "boot" of ServiceStart becomes {"description":...,"type":"string","const":"boot"}. The
// names have to be distinct, because "oneOf" demands that exactly one member match.
template <class E>
J described_enum() {
  J out = J::object();
  std::string_view type = EnumTraits<E>::type_name;
  if (auto d = description(type)) out["description"] = *d;
  J one_of = J::array();
  for (auto n : EnumTraits<E>::names) {
    J v = J::object();
    // A variant with no entry in kDescriptions still gets its "const" member, only without a text,
    // so it remains an accepted value.
    if (auto d = description(std::string(type) + "." + std::string(n))) v["description"] = *d;
    v["type"] = "string";
    v["const"] = n;
    one_of.push_back(v);
  }
  // The members carry no "properties", so the walk has nothing to check below a key of such a
  // type.
  out["oneOf"] = one_of;
  return out;
}

// Makes the "$defs" object that the strings from ref point into. Nothing here checks that a
// reference has a target: if a name is misspelt, schema_alternatives returns nothing for it and
// the keys below are silently left unchecked. A new type therefore needs a def whose name is
// exactly the one given to ref.
J definitions() {
  // The default shared by the optional booleans. Passing it as the fourth value of a row makes
  // "default": false appear; a row without it shows no default.
  const J f = false;
  // Gathered in a vector first, because ordered_json cannot be sorted in place by name and would
  // keep the order of the calls below.
  std::vector<std::pair<std::string, J>> defs;
  auto def = [&](std::string_view name, J schema) { defs.emplace_back(std::string(name), std::move(schema)); };

  // "kind" has a default and so is not required. That default is a plain string which nothing here
  // compares with the names of AdapterKind, so a renamed variant has to be changed in this row
  // too.
  def("Adapter", structure("Adapter", {
      {"name", type_of("string"), true},
      {"kind", ref("AdapterKind"), false, J("harness")},
      {"version", type_of("string"), true},
      {"min_qel_core_version", type_of("string"), true},
      {"hostable_types", string_list()},
      {"shortcut_basename", nullable("string")},
      {"web_short_path", nullable("string")},
      {"docs_dir", nullable("string")},
      {"host_binaries", string_list()},
  }));
  def("AdapterKind", plain_enum<AdapterKind>());
  // The roles are rows of a structure and not a map, so their set is closed: an unlisted
  // [session.foo] is reported, while [hooks.foo] is accepted as an event name. The roles all refer
  // to the one SessionRole definition, so a key added there holds for each of them.
  def("Session", structure("Session", {
      {"commune_dir", nullable("string")},
      {"signoff_dir", nullable("string")},
      {"self", optional_ref("SessionRole")},
      {"resume", optional_ref("SessionRole")},
      {"psyche_init", optional_ref("SessionRole")},
      {"psyche_resume", optional_ref("SessionRole")},
      {"echo_commune", optional_ref("SessionRole")},
      {"signoff", optional_ref("SessionRole")},
      {"notif", optional_ref("SessionRole")},
  }));
  // Only "command" is required. For invocation_budget_secs the schema gives a minimum of 0 and no
  // maximum; the clamping is told in its description alone.
  def("SessionRole", structure("SessionRole", {
      {"command", type_of("string"), true},
      {"cwd", nullable("string")},
      {"recursion_guard_env", nullable("string")},
      {"detach", type_of("boolean"), false, f},
      {"env_remove", string_list()},
      {"keys", string_list()},
      {"invocation_budget_secs", uint("uint64", true)},
  }));
  // The description of "value" calls it required for inject, but the schema marks only "direction"
  // as required: a condition between two keys is not expressed in these tables. load_manifest runs
  // validate_manifest for rules of that sort.
  def("EnvVar", structure("EnvVar", {
      {"direction", ref("EnvDirection"), true},
      {"value", nullable("string")},
      {"channel", nullable("string")},
  }));
  def("EnvDirection", plain_enum<EnvDirection>());
  // The event name is not a key of this table but the name under [hooks], which the map in
  // build_schema lets through. An unknown key foo in [hooks.stop] is reported as
  // "[hooks.stop].foo".
  def("Hook", structure("Hook", {
      {"fires", type_of("string"), true},
      {"reads", string_list()},
      {"can_inject", type_of("boolean"), false, f},
  }));
  // The type of one element of the hints array. Only "text" is required, so a hint with no
  // "keywords" still fits the schema.
  def("Hint", structure("Hint", {
      {"keywords", string_list()},
      {"text", type_of("string"), true},
      {"regex", type_of("boolean"), false, f},
  }));
  def("Identity", structure("Identity", {
      {"session_id_source", ref("SessionIdSource"), true},
      {"parent_ancestor_name", nullable("string")},
  }));
  def("SessionIdSource", described_enum<SessionIdSource>());
  // "shortform" is nullable and has no default, unlike "compliance". This keeps an absent value
  // distinct from false, which matters because its description gives absent the meaning of
  // enabled.
  def("Io", structure("Io", {
      {"compliance", type_of("boolean"), false, f},
      {"shortform", nullable("boolean")},
      {"now_signal", optional_ref("NowSignalSpec")},
  }));
  // The categories are lists of plain strings and not of an enumeration, so a name outside the
  // known vocabulary passes the schema, in line with the type's description.
  def("NowSignalSpec", structure("NowSignalSpec", {
      {"only", string_list()},
      {"without", string_list()},
      {"max_lines", uint("uint", true)},
  }));
  // By their descriptions the three optional commands each belong to one strategy. The schema does
  // not tie them to it, so it accepts a strategy whose command is absent.
  def("History", structure("History", {
      {"strategy", ref("HistoryStrategy"), true},
      {"fetcher", nullable("string")},
      {"locate_template", nullable("string")},
      {"normalize_command", nullable("string")},
  }));
  def("HistoryStrategy", described_enum<HistoryStrategy>());
  // Unlike in History, the strategy has a default here, so a [digest] with nothing but "extractor"
  // fits the schema. The default string has to remain one of the names of DigestStrategy.
  def("Digest", structure("Digest", {
      {"strategy", ref("DigestStrategy"), false, J("locate_normalize")},
      {"extractor", type_of("string"), true},
      {"source", nullable("string")},
      {"window_turns", uint("uint", true)},
      {"arg_truncation", uint("uint", true)},
      {"sprint_collapse", nullable("boolean")},
  }));
  def("DigestStrategy", described_enum<DigestStrategy>());
  // Both lists hold enumeration names. Their elements are strings, so the walk enters the arrays
  // and comes back with no findings.
  def("Inject", structure("Inject", {
      {"activity", list_of(ref("InjectMethod"))},
      {"idle", list_of(ref("InjectMethod"))},
  }));
  def("InjectMethod", plain_enum<InjectMethod>());
  // Neither key is required and the schema accepts both together. The rule that at most one be set
  // is told in the description of "path" and is not expressed here.
  def("IdleTranslationBinary", structure("IdleTranslationBinary", {
      {"command", nullable("string")},
      {"path", nullable("string")},
  }));
  // "start" is required and shows no default, as its description demands. The default of
  // stop_grace_ms is taken from the constant, so the number in the schema changes along with
  // default_stop_grace_ms.
  def("Service", structure("Service", {
      {"command", type_of("string"), true},
      {"start", ref("ServiceStart"), true},
      {"stop_grace_ms", uint("uint64"), false, J(default_stop_grace_ms)},
  }));
  def("ServiceStart", described_enum<ServiceStart>());
  // Only "avenue" is required; which other keys an avenue needs is told in their descriptions.
  // "transport" is a plain reference with no default, so it may be left out but may not be null,
  // and only its description says what absence means.
  def("Update", structure("Update", {
      {"avenue", ref("UpdateAvenue"), true},
      {"command", nullable("string")},
      {"repo", nullable("string")},
      {"path_regex", nullable("string")},
      {"asset", nullable("string")},
      {"signing_key", nullable("string")},
      {"self_verifies", type_of("boolean"), false, f},
      {"uninstall", nullable("string")},
      {"message", nullable("string")},
      {"post", optional_ref("UpdatePost")},
      {"transport", ref("Transport")},
  }));
  def("UpdateAvenue", described_enum<UpdateAvenue>());
  def("UpdatePost", structure("UpdatePost", {
      {"command", type_of("string"), true},
      {"self_verifies", type_of("boolean"), false, f},
  }));
  def("Transport", described_enum<Transport>());
  // Optional keys come in three shapes here. Nullable scalars and optional_ref accept null, while
  // plain references such as "sensory" or "over_cap" may be left out but not be null.
  // "capabilities" is a map, so its command names are free and only the entries are checked.
  def("Shell", structure("Shell", {
      {"spawn", type_of("string"), true},
      {"ephemeral", type_of("boolean"), false, f},
      {"broadcast", optional_ref("Broadcast")},
      {"command_receipt", optional_ref("CommandReceipt")},
      {"pre_close", nullable("string")},
      {"close_timeout_ms", uint("uint64", true)},
      {"persistent", type_of("boolean"), false, f},
      {"wake_command", nullable("string")},
      {"can_shutdown", type_of("boolean"), false, f},
      {"require_approval", ref("ShellApproval")},
      {"max_instances_per_owner", uint("uint32", true)},
      {"over_cap", ref("OverCap")},
      {"capabilities", map_of(ref("ShellCapability"))},
      {"sensory", ref("Sensory")},
      {"drive", ref("Drive")},
      {"tunnel", ref("Tunnel")},
  }));
  // Reached through the capabilities map. An unknown key foo of a command attach is met with the
  // path shell, capabilities, attach and reported as "[shell.capabilities.attach].foo".
  def("ShellCapability", structure("ShellCapability", {
      {"args", string_list()},
      {"require_approval", ref("ShellApproval")},
      {"class_key", nullable("string")},
  }));
  def("ShellApproval", described_enum<ShellApproval>());
  def("OverCap", described_enum<OverCap>());
  // Sensory and Drive have the same shape but are separate types, because the description lookup
  // goes by type name and each has its own text.
  def("Sensory", structure("Sensory", {{"types", string_list()}}));
  def("Drive", structure("Drive", {{"types", string_list()}}));
  def("Tunnel", structure("Tunnel", {
      {"enable", type_of("boolean"), false, f},
      {"protocol", nullable("string")},
  }));
  // This type and CommandReceipt have no entry in kDescriptions, so their definitions hold just
  // "type" and "enum".
  def("Broadcast", plain_enum<Broadcast>());
  def("CommandReceipt", plain_enum<CommandReceipt>());

  // Sorting by name makes the output independent of the order of the calls above. The order is
  // bytewise and a name comes before longer ones that begin with it: Session, SessionIdSource,
  // SessionRole. std::sort is not stable, so the names must be unique for a fixed result.
  std::sort(defs.begin(), defs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  J out = J::object();
  // ordered_json keeps the order of insertion, so filling it from the sorted list fixes the order
  // of the output. The schemas are moved out, which leaves defs of no further use.
  for (auto& [name, schema] : defs) out[name] = std::move(schema);
  return out;
}

// The references made by ref start at "#", the top of this object, so they resolve only against
// the whole result and not against a fragment cut from it.
J build_schema() {
  J root = J::object();
  // "$schema" and "title" are set before the body is copied in, because the order of insertion is
  // the order of output.
  root["$schema"] = "https://json-schema.org/draft/2020-12/schema";
  root["title"] = "Manifest";
  // Only "adapter" is required. A key and its type may have different names:
  // "message-idle-translation-binary" refers to IdleTranslationBinary, so the key's text is looked
  // up under Manifest and the type's text under its own name.
  J body = structure("Manifest", {
      {"adapter", ref("Adapter"), true},
      {"hooks", map_of(ref("Hook"))},
      {"session", ref("Session")},
      {"env", map_of(ref("EnvVar"))},
      {"history", optional_ref("History")},
      {"digest", optional_ref("Digest")},
      {"inject", optional_ref("Inject")},
      {"io", optional_ref("Io")},
      {"message-idle-translation-binary", optional_ref("IdleTranslationBinary")},
      {"service", optional_ref("Service")},
      {"identity", optional_ref("Identity")},
      {"update", optional_ref("Update")},
      {"shell", optional_ref("Shell")},
      {"profiles", free_map()},
      {"strings", free_map()},
      {"hints", list_of(ref("Hint"))},
  });
  // Adds the description, "type", "required" and "properties" after the title. The body is merged
  // into the root and not nested in it, since the root itself is the schema of the manifest's top
  // level.
  for (auto it = body.begin(); it != body.end(); ++it) root[it.key()] = it.value();
  root["$defs"] = definitions();
  return root;
}

}  // namespace

// The schema is built anew for each call, so a caller may change its result without affecting what
// unknown_keys compares with.
proto::json::JsonValue manifest_schema() { return proto::json::JsonValue(build_schema()); }

// ---------------------------------------------------------------------------------
// The unknown-key walk.

std::vector<J> schema_alternatives(const J& node, const J& root) {
  // Returns, as copies, the schemas a node stands for: a plain schema gives itself, a reference
  // its target, a combinator the results of its members in one flat list. optional_ref("History")
  // gives two, the History definition and {"type":"null"}. An empty list tells the caller that
  // there is nothing to check. cur points into node or root, so nothing is copied until the end.
  const J* cur = &node;
  // Follow references, a reference to a reference included; a broken one gives nothing.
  for (std::size_t hops = 0; cur->is_object() && cur->contains("$ref") && (*cur)["$ref"].is_string(); ++hops) {
    // Without a limit a reference to itself would loop for ever. hops starts at 0, so a chain of
    // 65 references is still followed and the next one ends the search.
    if (hops > 64) return {};  // a reference cycle: nothing to check
    // get_ref gives the stored string without a copy and throws if the value is not a string; the
    // loop condition has already tested for that.
    const std::string& r = (*cur)["$ref"].get_ref<const std::string&>();
    // Only pointers from the top of this same document are followed. A bare "#", an anchor such as
    // "#name" or a reference to another document gives an empty list.
    if (r.size() < 2 || r.compare(0, 2, "#/") != 0) return {};
    const J* target = &root;
    // Starts behind the "#/". For "#/$defs/Hook" the first slash is found at 7, which gives the
    // piece "$defs" and moves start to 8; no slash follows, so the next piece is "Hook" and the
    // loop ends with target at that definition.
    std::size_t start = 2;
    for (;;) {
      std::size_t slash = r.find('/', start);
      // The piece is looked up as it stands, with no decoding of JSON Pointer escapes, so the
      // names of definitions must not contain "/" or "~".
      std::string piece = r.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
      // Each step has to be a member of an object. A pointer into an array or to a missing name
      // ends here or at the next test, with an empty list and no error.
      if (!target->is_object()) return {};
      auto it = target->find(piece);
      if (it == target->end()) return {};
      target = &*it;
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    // From here on only the target counts. Members beside the "$ref", such as the description and
    // default that property adds, are left behind; the walk has no use for them.
    cur = target;
  }
  std::vector<J> out;
  // Set as soon as a combinator array is found, even if its members yield nothing. It tells an
  // empty result of a combinator from a node that has none.
  bool combined = false;
  if (cur->is_object()) {
    // Of these, optional_ref writes "anyOf" and described_enum writes "oneOf"; "allOf" is handled
    // in the same way although no helper above makes it. If a node has more than one of them,
    // their members go into the same list.
    for (const char* kw : {"anyOf", "oneOf", "allOf"}) {
      auto it = cur->find(kw);
      if (it == cur->end() || !it->is_array()) continue;
      combined = true;
      for (const J& member : *it) {
        // The same root is passed on, because a reference inside a member also counts from the top
        // of the document. Nested combinators come back already flat.
        auto sub = schema_alternatives(member, root);
        out.insert(out.end(), std::make_move_iterator(sub.begin()), std::make_move_iterator(sub.end()));
      }
    }
  }
  // With a combinator only its members are returned, so "properties" written beside one would not
  // be seen. Otherwise the node is its own single alternative, even if it is a bare boolean, which
  // is why callers test is_object before they look for members.
  if (!combined) out.push_back(*cur);
  return out;
}

namespace {

// {"shell","tunnel"} gives "shell.tunnel", and an empty path gives an empty string. Keys are not
// quoted, so one key that contains a dot looks the same as two keys.
std::string joined(const std::vector<std::string>& path) {
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i) out.push_back('.');
    out += path[i];
  }
  return out;
}

// Writes tables in brackets, as TOML does. An unknown foo at the top gives "[foo]" for a table and
// "foo" for another value; below [session] it gives "[session.foo]" and "[session].foo".
std::string finding(const std::vector<std::string>& path, const std::string& key, bool is_table) {
  // The top level is handled apart because an empty path would give "[.foo]" or "[].foo" in the
  // forms below.
  if (path.empty()) return is_table ? "[" + key + "]" : key;
  if (is_table) return "[" + joined(path) + "." + key + "]";
  return "[" + joined(path) + "]." + key;
}

}  // namespace

// Goes down a value together with the schema node for it and adds findings in the order the tables
// yield their keys. path names the table being read and is shared by the whole recursion: each
// push is matched by a pop, so a call leaves it as it found it. root must be the whole schema,
// since references are resolved against it. Types are not compared, so a string in place of a
// table gives no finding.
void collect_unknown_keys(const toml_tree::Value& value, const J& node, const J& root,
                          std::vector<std::string>& path, std::vector<std::string>& findings) {
  if (value.is_array()) {
    std::vector<J> items;
    for (const J& alt : schema_alternatives(node, root)) {
      // contains has to come first, because operator[] on a const json value requires the key to
      // exist.
      if (alt.is_object() && alt.contains("items")) items.push_back(alt["items"]);
    }
    // With no item schema the elements are not described, and with more than one it is open which
    // of them applies. In both cases the elements are skipped, so no key is reported on a guess.
    if (items.size() != 1) return;
    // The path gets no index, so an unknown foo in a [[hints]] entry is reported as "[hints].foo".
    // Findings are not merged: two entries that both have it give the same line twice.
    for (const auto& element : value.as_array()) collect_unknown_keys(element, items.front(), root, path, findings);
    return;
  }
  if (!value.is_table()) return;
  const toml_tree::Table& table = value.as_table();
  // Holds copies of the key schemas, because the list of alternatives they come from is destroyed
  // when the loop below ends.
  std::vector<std::pair<std::string, J>> known;
  // Tells a schema that lists no keys because it is not a table from one whose "properties" is
  // empty. In the second case each key of the table is unknown.
  bool properties_seen = false;
  for (const J& alt : schema_alternatives(node, root)) {
    if (!alt.is_object()) continue;
    auto extra = alt.find("additionalProperties");
    // Such a map decides for the whole table: the function returns after it, without looking at
    // later alternatives or at "properties" in this one.
    if (extra != alt.end() && !extra->is_boolean()) {
      // A map of named entries: only the entries' values are checked.
      for (const auto& [key, entry] : table) {
        // The entry's name is not checked but still belongs in the path, so that a finding below
        // names its table, as in "[hooks.stop].foo".
        path.push_back(key);
        collect_unknown_keys(entry, *extra, root, path, findings);
        path.pop_back();
      }
      return;
    }
    // The value false does not end the walk. It goes on to "properties", which then holds the full
    // list of known keys.
    if (extra != alt.end() && extra->get<bool>()) return;  // open: anything goes
    auto props = alt.find("properties");
    // Alternatives without keys, such as the null type from optional_ref, are passed over and do
    // not make a key known or unknown.
    if (props == alt.end() || !props->is_object()) continue;
    properties_seen = true;
    for (auto it = props->begin(); it != props->end(); ++it) {
      // Known keys are the union over the alternatives, so a key that one of them lists is
      // accepted. If two list the same key, the schema of the first is used to go further down.
      bool have = std::any_of(known.begin(), known.end(), [&](const auto& k) { return k.first == it.key(); });
      if (!have) known.emplace_back(it.key(), it.value());
    }
  }
  // The schema expects no table here, as when a manifest writes a table for adapter.name. That is
  // a wrong type and not an unknown key; load_manifest gives a Parse error for a text that does
  // not fit the model.
  if (!properties_seen) return;
  for (const auto& [key, entry] : table) {
    auto it = std::find_if(known.begin(), known.end(), [&](const auto& k) { return k.first == key; });
    if (it == known.end()) {
      // An unknown table is reported once, for itself. There is no schema to go down with, so an
      // unknown [foo] with three keys in it gives the single finding "[foo]".
      findings.push_back(finding(path, key, entry.is_table()));
      continue;
    }
    path.push_back(key);
    // The schema passed on is the key's whole property object, description included, often with a
    // "$ref" in it. The next call resolves it, so nothing needs unwrapping here.
    collect_unknown_keys(entry, it->second, root, path, findings);
    path.pop_back();
  }
}

// Gives the findings in the order of the walk. A text that does not parse gives an empty list, the
// same as a text with no unknown keys, so an empty result does not prove the text valid;
// load_manifest is the function that reports the parse error.
std::vector<std::string> unknown_keys(std::string_view manifest_text) {
  auto tree = toml_tree::parse(manifest_text);
  if (!tree) return {};
  // Has to outlive the walk, which holds references into it all the way down.
  J schema = build_schema();
  std::vector<std::string> path;
  std::vector<std::string> findings;
  // The schema is passed twice: as the node for the top-level table and as the root that
  // "#/$defs/..." counts from. Its own members such as "title" and "$defs" do not become known
  // keys, because only the names under "properties" are compared. path is still empty here, which
  // selects the top-level forms in finding.
  collect_unknown_keys(toml_tree::Value(std::move(*tree)), schema, schema, path, findings);
  return findings;
}

}  // namespace qel::runtime::manifest
