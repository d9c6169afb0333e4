// `qel adapter translate-proof`: prove an adapter's `[message-idle-translation-binary]` against an inbound event.
#include "cli/commands/adapter/adapter_args.hpp"
#include "cli/commands/adapter/defs_adapter.hpp"
#include "cli/core/verdicts.hpp"

namespace qel::cli {

using argparse::Arg;

const argparse::Form<AdapterTranslateProof>& verb_form(std::type_identity<AdapterTranslateProof>) {
  static const auto f = argparse::form<AdapterTranslateProof>(
      argparse::cmd("translate-proof")
          .about("Prove an adapter's `[message-idle-translation-binary]` against an inbound event. Spawns and "
                 "feeds the declared translation binary exactly as the daemon does at idle-delivery — sends the "
                 "`init` line then the `--event` envelope and reads back the emitted keystroke-command stream "
                 "(`{key}`/`{text}`/`{delay_ms}`/`{commit}`), printed author-readable. This is the EMIT half "
                 "ONLY: it proves the binary's spawn-feed-emit contract; it does NOT exercise the daemon's atomic "
                 "PTY apply or controller buffering. Fills `{id}` and `{session_id}` into the envelope the same "
                 "way the daemon does (use `--session` to pin the session id). Exit 1 if the binary fails to "
                 "spawn, emits nothing, emits no commit, or emits an unparseable line"),
      {
          Arg::pos("option", 1, &AdapterTranslateProof::option)
              .required()
              .help("`<adapter>` or `<adapter>:<profile>` (must declare `[message-idle-translation-binary]`)"),
          Arg::opt("event", &AdapterTranslateProof::event)
              .required()
              .help("The inbound `<EVENT…>` envelope to feed. `{id}` and `{session_id}` tokens in it are filled as the "
                    "daemon fills them"),
          Arg::opt("session", &AdapterTranslateProof::session)
              .help("The `{session_id}` to fill into the event envelope (the daemon fills the live one at runtime). "
                    "Defaults to a placeholder; pin a real id when the binary's behavior depends on it"),
          Arg::opt("dir", &AdapterTranslateProof::dir)
              .help(
                  "Proof against an on-disk install **dir** instead of the registered adapter: the translation binary "
                  "resolves in this dir before PATH (the same resolution the daemon uses) and the manifest defaults to "
                  "`<dir>/manifest.toml`. No full extracted install needed — proof a DEV binary from its build dir"),
          Arg::opt("manifest", &AdapterTranslateProof::manifest).help(adapter::manifest_help),
      });
  return f;
}

int verb_run(const AdapterTranslateProof&, const Invocation&) { return not_provided_yet("adapter translate-proof"); }

}  // namespace qel::cli
