// `qel adapter translate-proof`: prove an adapter's `[message-idle-translation-binary]` against an inbound event.
#include "cli/commands/adapter/adapter_args.hpp"
#include "cli/commands/adapter/defs_adapter.hpp"
#include "cli/commands/adapter/adapter_common.hpp"
#include "cli/commands/adapter/proof_target.hpp"
#include "client/translation.hpp"
#include "platform/chan.hpp"
#include "proto/text.hpp"
#include "runtime/launch/templates.hpp"
#include "store/identity/machine_id.hpp"

#include <chrono>
#include <cstdio>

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

namespace {

std::string replace_all(std::string text, std::string_view token, std::string_view value) {
  for (std::size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + value.size()))
    text.replace(at, token.size(), value);
  return text;
}

std::string argv_debug(const std::vector<std::string>& argv) {
  std::string out = "[";
  for (std::size_t i = 0; i < argv.size(); ++i) out += (i ? ", " : "") + proto::text::debug_str(argv[i]);
  return out + "]";
}

std::string hex_bytes(std::string_view bytes) {
  std::string out;
  char buf[4];
  for (unsigned char c : bytes) {
    std::snprintf(buf, sizeof buf, "%02x", c);
    out += (out.empty() ? "" : " ") + std::string(buf);
  }
  return out;
}

std::string command_line(const wire::KeyCmd& k) {
  using K = wire::KeyCmd;
  if (auto* key = std::get_if<K::Key>(&k.v)) {
    if (auto seq = client::translation::key_sequence(key->key))
      return "  key   " + key->key + " -> [" + hex_bytes(*seq) + "]";
    return "  key   " + key->key + " -> (unmapped — skipped at apply)";
  }
  if (auto* t = std::get_if<K::Text>(&k.v)) return "  text  " + proto::text::debug_str(t->text);
  if (auto* d = std::get_if<K::Delay>(&k.v)) return "  delay " + std::to_string(d->delay_ms) + "ms";
  return std::string("  commit ") + (std::get<K::Commit>(k.v).commit ? "true" : "false");
}


}  // namespace

int verb_run(const AdapterTranslateProof& c, const Invocation&) {
  namespace tr = client::translation;
  const std::string& opt = c.option;
  auto target = adapter::resolve_proof_target(adapter::adapters_root(), opt, c.dir, c.manifest);
  if (!target) {
    adapter::err_line("TRANSLATE_PROOF_FAIL:" + opt + ": " + target.error());
    return 1;
  }
  const auto& section = target->manifest.message_idle_translation_binary;
  if (!section) {
    adapter::err_line("TRANSLATE_PROOF_NO_SECTION:" + opt + ": adapter declares no [message-idle-translation-binary]");
    return 2;
  }
  auto argv = runtime::translation_binary_args(*section, target->install_dir, target->manifest.adapter.name);
  if (!argv || argv->empty() || argv->front().empty()) {
    adapter::err_line("TRANSLATE_PROOF_EMPTY:" + opt + ": translation binary resolves to nothing");
    return 2;
  }
  const std::string envelope = replace_all(replace_all(c.event, "{id}", opt), "{session_id}", c.session.value_or(adapter::kProofSession));
  auto [keys, commands] = platform::chan::unbounded<wire::KeyCmd>();
  auto child = tr::spawn_child(*argv, std::move(keys));
  if (!child) {
    adapter::err_line("TRANSLATE_PROOF_SPAWN_FAIL:" + opt + ": " + argv_debug(*argv) + ": " + child.error().text);
    return 1;
  }
  (void)tr::encode_message(**child, tr::Message::init(opt, store::identity::machine_label_from_env().value_or("")));
  if (auto fed = tr::encode_message(**child, tr::Message::event(envelope)); !fed) {
    adapter::err_line("TRANSLATE_PROOF_FEED_FAIL:" + opt + ": " + fed.error().text);
    tr::close_child(**child);
    return 1;
  }
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  std::vector<wire::KeyCmd> got;
  bool committed = false;
  while (!committed && Clock::now() < deadline) {
    const auto slice = std::min(deadline, Clock::now() + std::chrono::milliseconds(250));
    std::optional<wire::KeyCmd> cmd;
    const auto w = commands.recv_until(slice, cmd);
    if (w == decltype(commands)::Wait::Closed) break;
    if (w != decltype(commands)::Wait::Item) continue;
    if (auto* k = std::get_if<wire::KeyCmd::Commit>(&cmd->v); k && k->commit) committed = true;
    got.push_back(std::move(*cmd));
  }
  tr::close_child(**child);
  adapter::out_line("=== translate-proof: " + opt + " ===");
  adapter::out_line("emitted " + std::to_string(got.size()) + " command(s), commit: " + (committed ? "yes" : "no"));
  adapter::out_line("");
  adapter::out_line("--- emitted keystroke commands ---");
  for (const auto& k : got) adapter::out_line(command_line(k));
  if (!got.empty() && committed) {
    adapter::err_line("TRANSLATE_PROOF_OK:" + opt);
    return 0;
  }
  if (!got.empty()) {
    adapter::err_line("TRANSLATE_PROOF_NO_COMMIT:" + opt + ": binary emitted " + std::to_string(got.size()) +
                      " command(s) but never a terminating {commit} — the broker would hit the commit deadline and "
                      "FAULT");
    return 1;
  }
  adapter::err_line("TRANSLATE_PROOF_EMPTY:" + opt + ": binary emitted no keystroke commands (a silent-empty translation)");
  return 1;
}

}  // namespace qel::cli
