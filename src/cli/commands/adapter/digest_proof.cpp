// `qel adapter digest-proof`: prove an adapter's `[digest]` extractor against a real log sample.
#include "cli/commands/adapter/adapter_args.hpp"
#include "cli/commands/adapter/defs_adapter.hpp"
#include "cli/commands/adapter/adapter_common.hpp"
#include "cli/core/output.hpp"
#include "cli/commands/adapter/proof_records.hpp"
#include "cli/commands/adapter/proof_target.hpp"
#include "client/digesthub/digest_text.hpp"
#include "live/history.hpp"
#include "platform/fs/fs.hpp"
#include "proto/text.hpp"
#include "runtime/launch/templates.hpp"
#include "runtime/manifest/manifest_load.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace qel::cli {

using argparse::Arg;

const argparse::Form<AdapterDigestProof>& verb_form(std::type_identity<AdapterDigestProof>) {
  static const auto f = argparse::form<AdapterDigestProof>(
      argparse::cmd("digest-proof")
          .about("Prove an adapter's `[digest]` extractor against a real log sample. Runs the declared extractor "
                 "over `--sample <log>` (or the declared source) and prints the parsed contract records, the "
                 "rendered digest, and **every dropped line with its reason** — the author-time answer to \"`qel "
                 "endpoint digest` returns nothing\" (no silent empty). Exit 1 if any line drops or nothing parses"),
      {
          Arg::pos("option", 1, &AdapterDigestProof::option)
              .required()
              .help("`<adapter>` or `<adapter>:<profile>` (must declare `[digest]`)"),
          Arg::opt("sample", &AdapterDigestProof::sample)
              .help("A real session-log sample to run the extractor over (recommended)"),
          Arg::opt("session", &AdapterDigestProof::session)
              .help("The `{session_id}` to fill into the extractor command (the daemon fills the live one at runtime). "
                    "Defaults to a placeholder so a `{session_id}`-templated extractor — the published shape — proofs; "
                    "pin a real id when the file the extractor locates depends on it"),
          Arg::opt("dir", &AdapterDigestProof::dir)
              .help("Proof against an on-disk install **dir** instead of the registered adapter: binaries resolve in "
                    "this dir before PATH (the same resolution the daemon uses) and the manifest defaults to "
                    "`<dir>/manifest.toml`. No full extracted install needed — proof a DEV binary from its build dir"),
          Arg::opt("manifest", &AdapterDigestProof::manifest).help(adapter::manifest_help),
      });
  return f;
}

namespace {

namespace fs = std::filesystem;
namespace registry = runtime::registry;

// Reading and loading fail separately, and both messages start from the file path, so an error
// from a manifest given on the command line says which file it is about.
qel::Result<runtime::manifest::Manifest, std::string> manifest_file(const fs::path& file) {
  auto text = runtime::manifest::read_manifest_file(file);
  if (!text) return std::unexpected("cannot read " + file.string() + ": " + text.error().text);
  auto m = runtime::manifest::load_manifest(*text);
  if (!m) return std::unexpected(file.string() + ": " + m.error().one_line());
  return *m;
}

}  // namespace

namespace adapter {

// The registered adapter named by the option, or an install dir / manifest file on disk
// (the option's profile overlay applied to it).
qel::Result<ProofTarget, std::string> resolve_proof_target(const fs::path& root, std::string_view option,
                                                           const std::optional<std::string>& dir,
                                                           const std::optional<std::string>& manifest) {
  // Without an on-disk source the registry resolves the whole option, profile included, so no
  // overlay has to be applied afterwards. The install folder is the one the adapter was registered
  // from.
  if (!dir && !manifest) {
    auto a = registry::resolve_adapter_spec(root, option);
    if (!a) return std::unexpected(a.error().display());
    return ProofTarget{a->record.source_dir, std::move(a->manifest)};
  }
  // At least one of the two is set here, so `*dir` is read only when `manifest` is absent.
  const fs::path file = manifest ? fs::path(*manifest) : fs::path(*dir) / "manifest.toml";
  auto m = manifest_file(file);
  if (!m) return std::unexpected(m.error());
  // A manifest read from disk has no profile applied yet. For `foo:bar` the overlay is merged in;
  // for plain `foo` the manifest is used as loaded.
  if (registry::split_spec(option).second) {
    auto merged = registry::apply_spec_profile(*m, root, option);
    if (!merged) return std::unexpected(merged.error().display());
    m = std::move(*merged);
  }
  // With only a manifest given, its folder serves as the install folder: `build/manifest.toml`
  // gives `build`.
  std::string install = dir ? *dir : file.parent_path().string();
  // A bare `manifest.toml` has an empty parent path, which is turned into the current folder.
  if (install.empty()) install = ".";
  return ProofTarget{install, std::move(*m)};
}

}  // namespace adapter

namespace {

using adapter::resolve_proof_target;


}  // namespace

// Works in three stages: resolve the target, run its extractor, then sort and print the result.
// The exit code is 0 only if at least one record parsed and no line was dropped.
int verb_run(const AdapterDigestProof& c, const Invocation&) {
  const std::string& opt = c.option;
  auto target = resolve_proof_target(adapter::adapters_root(), opt, c.dir, c.manifest);
  if (!target) {
    adapter::err_line("DIGEST_PROOF_FAIL:" + opt + ": " + target.error());
    return 1;
  }
  const auto& m = target->manifest;
  // An adapter without the section has nothing to prove. It gets exit code 2, unlike an extractor
  // that ran badly.
  if (!m.digest) {
    adapter::err_line("DIGEST_PROOF_NO_SECTION:" + opt + ": adapter declares no [digest] extractor");
    return 2;
  }
  // A copy, because `--sample` changes the section while the manifest in `target` is still needed
  // unchanged below.
  runtime::manifest::Digest section = *m.digest;
  // The source and the strategy change together: the sample is a file to be located and
  // normalized, whatever strategy the manifest declares.
  if (c.sample) {
    section.source = *c.sample;
    section.strategy = runtime::manifest::DigestStrategy::LocateNormalize;
  }
  runtime::TemplateValues keys{{"id", opt}, {"session_id", c.session.value_or(adapter::kProofSession)}};
  runtime::manifest_env_map(keys, m, {});
  std::error_code ec;
  // If the current folder cannot be read, the `cwd` key is left out and the proof goes on.
  // `emplace` does not replace a `cwd` that is already among the keys.
  if (auto cwd = fs::current_path(ec); !ec) keys.emplace("cwd", cwd.string());

  // The extractor gets 30 seconds. `install_dir` is passed along so that its binaries can be found
  // there before PATH.
  auto lines = live::digest::run_source(section, m.history, keys, std::chrono::seconds(30), target->install_dir);
  if (!lines) {
    adapter::err_line("DIGEST_PROOF_EXTRACT_FAIL:" + opt + ": " + lines.error().text());
    if (!c.sample) adapter::err_line("  tip: pass --sample <log> to run against a real session log");
    adapter::err_line(
        "  tip: digest-proof fills {id} and {session_id} (use --session <id> to pin the session id); other keys "
        "are runtime-only and won't resolve here");
    return 1;
  }

  live::projection::ProjectionParams presentation;
  // The defaults stand in only for settings that are absent: a declared 0 stays 0 and does not
  // become 3.
  presentation.window_turns = section.window_turns.value_or(3);
  presentation.arg_truncation = section.arg_truncation.value_or(25);
  presentation.sprint_collapse = section.sprint_collapse.value_or(true);
  const DigestProof proof = run_digest_proof(*lines, presentation);

  std::string out = "=== digest-proof: " + opt + " ===\n";
  out += "parsed " + std::to_string(proof.parsed) + " record(s), dropped " + std::to_string(proof.dropped.size()) +
         "\n\n--- parsed records ---\n";
  std::size_t next_drop = 0;
  for (std::size_t i = 0; i < lines->size(); ++i) {
    const std::uint64_t number = i + 1;
    if (next_drop < proof.dropped.size() && proof.dropped[next_drop].line == number) {
      ++next_drop;
      continue;
    }
    if (proto::text::trim((*lines)[i]).empty()) continue;
    out += "  " + (*lines)[i] + "\n";
  }
  out += "\n--- rendered digest ---\n";
  const std::string rendered = client::digesthub::render_digest_text(proof.digest);
  // A digest of nothing but white space is shown as "(empty)", so the section is not mistaken for
  // cut-off output.
  out += proto::text::trim(rendered).empty() ? std::string("  (empty)\n") : rendered;
  if (!proof.dropped.empty()) {
    out += "\n--- dropped lines ---\n";
    for (const auto& d : proof.dropped)
      out += "  line " + std::to_string(d.line) + ": " + d.text + " \u2014 " + d.error + "\n";
  }
  // The report goes out before the verdict, so the records and the dropped lines can be seen on
  // failure too.
  print_stdout(out);

  // One dropped line fails the proof even when all the others parsed: 9 parsed and 1 dropped still
  // gives exit code 1.
  if (!proof.dropped.empty()) {
    adapter::err_line("DIGEST_PROOF_DROPS:" + opt + ": " + std::to_string(proof.dropped.size()) +
                      " line(s) did not match the contract");
    return 1;
  }
  // Reached only with no dropped lines, so a count of zero here means that the extractor gave no
  // lines or only blank ones.
  if (proof.parsed > 0) {
    adapter::err_line("DIGEST_PROOF_OK:" + opt);
    return 0;
  }
  adapter::err_line("DIGEST_PROOF_EMPTY:" + opt + ": extractor produced no contract records (a silent-empty digest)");
  return 1;
}

}  // namespace qel::cli
