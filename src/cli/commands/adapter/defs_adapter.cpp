#include "cli/commands/adapter/defs_adapter.hpp"

#include <array>

#include "cli/core/defs_reading.hpp"

namespace qel::cli {

using argparse::Matches;
using argparse::ParseError;

namespace {

using Result = std::expected<AdapterCommand, ParseError>;
using ServiceResult = std::expected<AdapterServiceCommand, ParseError>;

ServiceResult read_service_list(Matches&) { return AdapterServiceList{}; }

ServiceResult read_service_status(Matches& s) {
  QEL_DEFS_TAKE(option, s.take_text("option"));
  return AdapterServiceStatus{std::move(option)};
}

constexpr std::array<defs_reading::SubReader<AdapterServiceCommand>, 2> service_readers = {{
    {"list", read_service_list},
    {"status", read_service_status},
}};
static_assert(service_readers.size() == std::variant_size_v<AdapterServiceCommand>);

Result read_add(Matches& s) {
  AdapterAdd a;
  a.path = s.take_opt_text("path");
  a.github = s.take_opt_text("github");
  a.release = s.take_opt_text("release");
  a.tag = s.take_opt_text("tag");
  a.asset = s.take_opt_text("asset");
  QEL_DEFS_TAKE(gh, s.take_flag("gh"));
  QEL_DEFS_TAKE(https, s.take_flag("https"));
  a.gh = gh;
  a.https = https;
  return a;
}

Result read_remove(Matches& s) {
  QEL_DEFS_TAKE(name, s.take_text("name"));
  QEL_DEFS_TAKE(force, s.take_flag("force"));
  return AdapterRemove{std::move(name), force};
}

Result read_list(Matches&) { return AdapterList{}; }

Result read_version(Matches& s) {
  QEL_DEFS_TAKE(option, s.take_text("option"));
  return AdapterVersion{std::move(option)};
}

Result read_hints(Matches& s) {
  QEL_DEFS_TAKE(option, s.take_text("option"));
  return AdapterHints{std::move(option)};
}

Result read_create_profile(Matches& s) {
  QEL_DEFS_TAKE(adapter, s.take_text("adapter"));
  QEL_DEFS_TAKE(name, s.take_text("name"));
  return AdapterCreateProfile{std::move(adapter), std::move(name), s.take_opt_text("from")};
}

Result read_delete_profile(Matches& s) {
  QEL_DEFS_TAKE(adapter, s.take_text("adapter"));
  QEL_DEFS_TAKE(name, s.take_text("name"));
  return AdapterDeleteProfile{std::move(adapter), std::move(name)};
}

Result read_get_string(Matches& s) {
  QEL_DEFS_TAKE(option, s.take_text("option"));
  QEL_DEFS_TAKE(key, s.take_text("key"));
  return AdapterGetString{std::move(option), std::move(key)};
}

Result read_digest_proof(Matches& s) {
  QEL_DEFS_TAKE(option, s.take_text("option"));
  AdapterDigestProof d;
  d.option = std::move(option);
  d.sample = s.take_opt_text("sample");
  d.session = s.take_opt_text("session");
  d.dir = s.take_opt_text("dir");
  d.manifest = s.take_opt_text("manifest");
  return d;
}

Result read_translate_proof(Matches& s) {
  QEL_DEFS_TAKE(option, s.take_text("option"));
  QEL_DEFS_TAKE(event, s.take_text("event"));
  AdapterTranslateProof t;
  t.option = std::move(option);
  t.event = std::move(event);
  t.session = s.take_opt_text("session");
  t.dir = s.take_opt_text("dir");
  t.manifest = s.take_opt_text("manifest");
  return t;
}

Result read_set_string(Matches& s) {
  QEL_DEFS_TAKE(option, s.take_text("option"));
  QEL_DEFS_TAKE(key, s.take_text("key"));
  QEL_DEFS_TAKE(value, s.take_text("value"));
  return AdapterSetString{std::move(option), std::move(key), std::move(value)};
}

Result read_update(Matches& s) { return AdapterUpdate{s.take_opt_text("name")}; }

Result read_use(Matches& s) {
  QEL_DEFS_TAKE(target, s.take_text("target"));
  QEL_DEFS_TAKE(clear, s.take_flag("clear"));
  return AdapterUse{std::move(target), clear};
}

// The service group is required: its parser runs without a name test.
Result read_service(Matches& s) {
  QEL_DEFS_TAKE(action, parse_adapter_service_command(s));
  return AdapterService{std::move(action)};
}

constexpr std::array<defs_reading::SubReader<AdapterCommand>, 14> readers = {{
    {"add", read_add},
    {"remove", read_remove},
    {"list", read_list},
    {"version", read_version},
    {"hints", read_hints},
    {"create-profile", read_create_profile},
    {"delete-profile", read_delete_profile},
    {"get-string", read_get_string},
    {"digest-proof", read_digest_proof},
    {"translate-proof", read_translate_proof},
    {"set-string", read_set_string},
    {"update", read_update},
    {"use", read_use},
    {"service", read_service},
}};
static_assert(readers.size() == std::variant_size_v<AdapterCommand>);

}  // namespace

ServiceResult parse_adapter_service_command(Matches& m) {
  return defs_reading::read_group<AdapterServiceCommand>(m, service_readers);
}

Result parse_adapter_command(Matches& m) { return defs_reading::read_group<AdapterCommand>(m, readers); }

std::string command_path(const AdapterCommand& c) {
  std::string path(readers[c.index()].name);
  if (const auto* service = std::get_if<AdapterService>(&c)) {
    path += " ";
    path += service_readers[service->action.index()].name;
  }
  return path;
}

}  // namespace qel::cli

namespace qel::cli::defs {

using argparse::Arg;
using argparse::CmdDef;
using argparse::SubMode;

namespace {

const char* const option_help = "`<adapter>` or `<adapter>:<profile>`";
const char* const manifest_help =
    "Pin the manifest **file** for the proof (overrides `<dir>/manifest.toml`; absent `--dir`, its parent dir is the "
    "install dir). Lets a bare-file `gh_release` adapter proof without staging an extracted install";

// Installation, listing and profiles.
void add_registry_commands(CmdDef& adapter) {
  CmdDef add = argparse::cmd("add").about(
      "Register an adapter from a local path (a dir holding `manifest.toml`, or the manifest file "
      "itself) or from GitHub (`--github user/repo`, cloned under `adapters/_github/`). Manifest-first: "
      "an invalid manifest registers nothing. Install is the first update — the declared `[update]` "
      "avenue is conducted once after recording");
  add.args = {
      Arg::pos("path", 1).help("Local manifest source (omit when using --github or --release)"),
      Arg::opt("github").help(
          "GitHub source `user/repo` — shallow-clone the repo and register the clone root. Manifest-first, then "
          "install via the declared `[update]` avenue"),
      Arg::opt("release").help(
          "GitHub release source `user/repo` — fetch the adapter archive asset from the release and register it: "
          "ships built binaries, source-free and versioned (the pattern for a monorepo whose adapter is a subdir)"),
      Arg::opt("tag").help("Release tag for --release (default: the latest release)"),
      Arg::opt("asset").help(
          "Release asset name for --release (default: adapter.qel — a tar archive whose root holds manifest.toml + "
          "strings/ + binaries)"),
      Arg::flag("gh")
          .conflicts({"https"})
          .help("Force the `gh` CLI transport for --release (the private-repo path; gh honors OAuth + GH_TOKEN, so "
                "qel custodies no token). Mutually exclusive with --https. Default: auto (gh when installed+authed, "
                "else HTTPS)"),
      Arg::flag("https").help(
          "Force direct HTTPS transport for --release (public repos). Mutually exclusive with --gh. Default: auto"),
  };

  CmdDef remove = argparse::cmd("remove").about(
      "Soft-deregister: hidden from new-creation/discovery; existing and live instances keep running. "
      "The manifest's optional `uninstall` template is conducted only with --force until quiesce "
      "detection lands");
  remove.args = {
      Arg::pos("name", 1).required(),
      Arg::flag("force").help("Conduct the manifest `uninstall` template now, without waiting for quiesce"),
  };

  CmdDef list = argparse::cmd("list").about(
      "List registered adapters (active and soft-deregistered), each followed by its shipped + local "
      "profiles as composite options");

  CmdDef version = argparse::cmd("version").about(
      "Print a registered adapter's declared version — the `[adapter].version` from its manifest. "
      "Resolves the option's merged view like the other adapter commands; exit 1 if the adapter is not "
      "registered");
  version.args = {Arg::pos("option", 1).required().help(option_help)};

  CmdDef hints = argparse::cmd("hints").about(
      "Print a registered adapter's declared `[[hints]]` — for each, the keywords that fire it and the "
      "text it surfaces. This is the command a shell-hint teaser names: the teaser tells an agent that "
      "a hint exists, and this shows the text without instantiating anything. Resolves the option's "
      "merged view, so a profile's overlay is what prints");
  hints.args = {Arg::pos("option", 1).required().help(option_help)};

  CmdDef create_profile =
      argparse::cmd("create-profile")
          .about(
              "Create (or overwrite) a **local** profile — a node-local sparse overlay registered beside the "
              "adapter that survives `adapter add` re-registration. The overlay TOML is read from `--from "
              "<file>` or piped stdin (empty = a placeholder profile to populate later with `set-string`). "
              "Refuses a name shadowing a shipped profile, an invalid name, or an overlay that loosens a "
              "consent floor — nothing is written unless every check passes");
  create_profile.args = {
      Arg::pos("adapter", 1).required().help("The parent adapter (must be registered)"),
      Arg::pos("name", 2).required().help("The local profile name (the `:<profile>` of the composite address)"),
      Arg::opt("from").help("Read the overlay TOML from this file instead of stdin"),
  };

  CmdDef delete_profile =
      argparse::cmd("delete-profile")
          .about(
              "Delete a **local** profile. Refuses a shipped profile name (adapter-owned, immutable) and errors "
              "if no local file exists");
  delete_profile.args = {
      Arg::pos("adapter", 1).required(),
      Arg::pos("name", 2).required(),
  };

  for (CmdDef* c : {&add, &remove, &list, &version, &hints, &create_profile, &delete_profile}) {
    adapter.subs.push_back(std::move(*c));
  }
}

// Strings, proofs, update, the active profile and the resident service.
void add_runtime_commands(CmdDef& adapter) {
  CmdDef get_string =
      argparse::cmd("get-string")
          .about(
              "Read a `[strings]` dot-path from an adapter option's merged view (`<adapter>[:profile] "
              "<key.path>`). Resolves through the profile overlay like every other consumer; prints the value "
              "(strings raw, else JSON). Exit 1 if the key is unset. Strings are **data** — never executed");
  get_string.args = {
      Arg::pos("option", 1).required().help(option_help),
      Arg::pos("key", 2).required().help("Dot-separated key path into `[strings]` (e.g. `hook.additionalContext`)"),
  };

  CmdDef digest_proof =
      argparse::cmd("digest-proof")
          .about(
              "Prove an adapter's `[digest]` extractor against a real log sample. Runs the declared extractor "
              "over `--sample <log>` (or the declared source) and prints the parsed contract records, the "
              "rendered digest, and **every dropped line with its reason** — the author-time answer to \"`qel "
              "endpoint digest` returns nothing\" (no silent empty). Exit 1 if any line drops or nothing parses");
  digest_proof.args = {
      Arg::pos("option", 1).required().help("`<adapter>` or `<adapter>:<profile>` (must declare `[digest]`)"),
      Arg::opt("sample").help("A real session-log sample to run the extractor over (recommended)"),
      Arg::opt("session").help(
          "The `{session_id}` to fill into the extractor command (the daemon fills the live one at runtime). Defaults "
          "to a placeholder so a `{session_id}`-templated extractor — the published shape — proofs; pin a real id "
          "when the file the extractor locates depends on it"),
      Arg::opt("dir").help(
          "Proof against an on-disk install **dir** instead of the registered adapter: binaries resolve in this dir "
          "before PATH (the same resolution the daemon uses) and the manifest defaults to `<dir>/manifest.toml`. No "
          "full extracted install needed — proof a DEV binary from its build dir"),
      Arg::opt("manifest").help(manifest_help),
  };

  CmdDef translate_proof =
      argparse::cmd("translate-proof")
          .about(
              "Prove an adapter's `[message-idle-translation-binary]` against an inbound event. Spawns and "
              "feeds the declared translation binary exactly as the daemon does at idle-delivery — sends the "
              "`init` line then the `--event` envelope and reads back the emitted keystroke-command stream "
              "(`{key}`/`{text}`/`{delay_ms}`/`{commit}`), printed author-readable. This is the EMIT half ONLY: "
              "it proves the binary's spawn-feed-emit contract; it does NOT exercise the daemon's atomic PTY "
              "apply or controller buffering. Fills `{id}` and `{session_id}` into the envelope the same way "
              "the daemon does (use `--session` to pin the session id). Exit 1 if the binary fails to spawn, "
              "emits nothing, emits no commit, or emits an unparseable line");
  translate_proof.args = {
      Arg::pos("option", 1)
          .required()
          .help("`<adapter>` or `<adapter>:<profile>` (must declare `[message-idle-translation-binary]`)"),
      Arg::opt("event").required().help(
          "The inbound `<EVENT…>` envelope to feed. `{id}` and `{session_id}` tokens in it are filled as the daemon "
          "fills them"),
      Arg::opt("session").help(
          "The `{session_id}` to fill into the event envelope (the daemon fills the live one at runtime). Defaults to "
          "a placeholder; pin a real id when the binary's behavior depends on it"),
      Arg::opt("dir").help(
          "Proof against an on-disk install **dir** instead of the registered adapter: the translation binary "
          "resolves in this dir before PATH (the same resolution the daemon uses) and the manifest defaults to "
          "`<dir>/manifest.toml`. No full extracted install needed — proof a DEV binary from its build dir"),
      Arg::opt("manifest").help(manifest_help),
  };

  CmdDef set_string =
      argparse::cmd("set-string")
          .about(
              "Set a `[strings]` dot-path on a **local** profile (`<adapter>:<profile>`). Sugar over editing "
              "the overlay file; refuses a shipped profile and a bare option (a local target is required — "
              "`create-profile` first)");
  set_string.args = {
      Arg::pos("option", 1).required().help("`<adapter>:<profile>` — the local profile to edit"),
      Arg::pos("key", 2).required().help("Dot-separated key path into `[strings]`"),
      Arg::pos("value", 3).required().help("The string value to store"),
  };

  CmdDef update = argparse::cmd("update").about(
      "Update registered adapters that ship from their own GitHub releases: compare each `[update] "
      "avenue = \"gh_release\"` adapter's latest release version against the installed one and, when "
      "newer, fetch the release archive, verify it against the declared signing key if any (else "
      "trusting HTTPS + GitHub), and re-register. With no name, sweeps every gh_release adapter; with a "
      "name, updates just that one");
  update.args = {
      Arg::pos("name", 1).help(
          "Adapters to update, comma-separated (all gh_release adapters if omitted). Names are validated before "
          "anything updates; a registered adapter without a gh_release avenue (e.g. a local-path dev registration) is "
          "skipped loudly, not failed"),
  };

  CmdDef use = argparse::cmd("use").about(
      "Set or clear the **active-profile pointer** — the default `<adapter>[:profile]` a harness "
      "session binds to when no `--adapter` is given. `qel adapter use <adapter>[:profile]` points "
      "every host binary the adapter declares at it (run once per host binary you support); `--clear "
      "<adapter|binary>` drops the pointer (resolution falls back to the freshest-registered adapter). "
      "Never changed by install or update");
  use.args = {
      Arg::pos("target", 1)
          .required()
          .help("`<adapter>[:profile]` to make active — or, with `--clear`, the `<adapter>` or host `<binary>` whose "
                "pointer to drop"),
      Arg::flag("clear").help("Clear the pointer for `target` instead of setting it"),
  };

  CmdDef service;
  service.name = "service";
  service.sub_mode = SubMode::Required;
  service.help =
      "The adapter's resident service: the background process qel's daemon supervises on the adapter's behalf when "
      "its manifest declares a `[service]` section. Read-only — `list` and `status` report what the daemon is "
      "supervising and never change it";
  service.long_help = service.help +
                      ".\n\n(Distinct from `qel node`'s \"service\" wording, which means the OS service manager "
                      "hosting the qel daemon itself.)";
  CmdDef service_list = argparse::cmd("list").about(
      "List every registered adapter's declared service and its supervision state: the declared start "
      "trigger, whether it is running, whether an update is holding it, and any relaunch suppression "
      "with the captured startup output behind it");
  service_list.long_help = service_list.help +
                           ".\n\nThe daemon is the only source: it holds the child handles. With no daemon running "
                           "there is no answer to give, and none is invented.";
  CmdDef service_status = argparse::cmd("status").about(
      "Report one adapter option's service state (`<adapter>` or `<adapter>:<profile>`). Exit 1 if "
      "nothing declares or supervises it");
  service_status.args = {Arg::pos("option", 1).required().help(option_help)};
  service.subs = {std::move(service_list), std::move(service_status)};

  for (CmdDef* c : {&get_string, &digest_proof, &translate_proof, &set_string, &update, &use, &service}) {
    adapter.subs.push_back(std::move(*c));
  }
}

}  // namespace

void define_adapter(CmdDef& adapter) {
  add_registry_commands(adapter);
  add_runtime_commands(adapter);
}

}  // namespace qel::cli::defs
