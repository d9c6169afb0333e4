/*
 * Holds the state that a pulse and an echo commune share for one endpoint, and supplies the steps
 * they are built from. The manifest and the launcher built from it sit behind shared pointers with
 * a mutex each, so copies of a session see the same reload, while callers run roles on private
 * copies. A pulse calls reload_manifest_if_changed ahead of a turn, which swaps both through
 * install_manifest. run_echo_commune reads the history, runs the role and ingests its brief;
 * signoff_for_shutdown puts that same commune in front of a teardown.
 */
#include "client/psyche/psyche_session.hpp"

#include <set>

#include "client/io_events.hpp"
#include "crypto/random.hpp"
#include "crypto/sha256.hpp"
#include "live/drop.hpp"
#include "live/history.hpp"
#include "platform/clock.hpp"
#include "platform/fs/fs.hpp"
#include "platform/host.hpp"
#include "platform/utf8.hpp"
#include "proto/addr.hpp"
#include "proto/identity.hpp"
#include "proto/oneline.hpp"
#include "runtime/manifest/manifest_load.hpp"
#include "store/context/commune_intent.hpp"
#include "store/context/projects.hpp"
#include "store/perch/info_json.hpp"
#include "store/iolog/iolog.hpp"
#include "store/perch/perch.hpp"

namespace qel::client::psyche {

namespace {

namespace fs = std::filesystem;
using proto::oneline::emit;

// Works on the text alone, so symlinks stay unresolved. "/a/b/../c/" and "/a/c" both give "/a/c";
// the size check keeps the root "/" from being stripped to nothing.
std::string normalized(const Path& p) {
  auto s = p.lexically_normal().generic_string();
  while (s.size() > 1 && s.ends_with('/')) s.pop_back();
  return s;
}

std::optional<std::string> info_cwd(std::string_view name) {
  auto rec = store::info_json::read(store::perch::endpoint_dir(name));
  return rec ? rec->cwd : std::nullopt;
}

}  // namespace

std::optional<PsycheSession> PsycheSession::create(const Manifest& manifest, std::string name, DaemonConfig config,
                                                   std::optional<std::string> adapter_dir) {
  if (!manifest.session.psyche_init) return std::nullopt;
  PsycheSession s;
  s.config_ = std::move(config);
  s.name_ = std::move(name);
  s.adapter_dir_ = std::move(adapter_dir);
  // Both drop directories are taken once, at creation: install_manifest swaps the manifest and the
  // launcher but leaves these two as they are.
  s.commune_dir_ = manifest.session.commune_dir;
  s.signoff_dir_ = manifest.session.signoff_dir;
  s.node_label_ = platform::host::machine_label();
  s.manifest_mu_ = std::make_shared<std::shared_mutex>();
  s.runtime_mu_ = std::make_shared<std::shared_mutex>();
  s.manifest_ = std::make_shared<Manifest>(manifest);
  s.runtime_ = std::make_shared<runtime::RoleLauncher>();
  s.runtime_->manifest = manifest;
  s.runtime_->adapter_dir = s.adapter_dir_;
  s.runtime_->endpoint = s.name_;
  s.strikes_ = std::make_shared<live::StrikeState>(s.name_);
  return s;
}

// Reads the daemon config itself. A missing manifest gives none, and so does one that create turns
// down.
std::optional<PsycheSession> PsycheSession::for_shutdown(const std::optional<Manifest>& manifest, std::string name,
                                                         std::optional<std::string> adapter_dir) {
  if (!manifest) return std::nullopt;
  return create(*manifest, std::move(name), daemon_config::load(), std::move(adapter_dir));
}

Manifest PsycheSession::manifest_copy() const {
  std::shared_lock lock(*manifest_mu_);
  return *manifest_;
}

// The copy belongs to the caller: run_echo_commune sets a cwd on it and psyche_turn adds
// environment, without changing the shared launcher or holding the lock while a role runs.
runtime::RoleLauncher PsycheSession::snapshot_state() const {
  std::shared_lock lock(*runtime_mu_);
  return *runtime_;
}

// Const because only the objects behind the shared pointers change, which is also how other copies
// of the session see the new manifest. The launcher is assembled before its lock is taken, so
// readers wait only for the move. The two locks are never held together, so there is no lock order
// to keep.
void PsycheSession::install_manifest(const Manifest& m) const {
  runtime::RoleLauncher fresh;  // nothing of the old state but the adapter directory
  fresh.manifest = m;
  fresh.adapter_dir = adapter_dir_;
  fresh.endpoint = name_;
  {
    std::unique_lock lock(*runtime_mu_);
    *runtime_ = std::move(fresh);
  }
  std::unique_lock lock(*manifest_mu_);
  *manifest_ = m;
}

void PsycheSession::sweep_stale_signoff() const {
  if (signoff_dir_) (void)live::sweep_stale_signoff(*signoff_dir_, name_);
}

// The set is shared by all callers and threads, so a key has to contain the endpoint's name if
// each endpoint is to get its own warning.
void warn_once(const std::string& key, std::string_view message) {
  static std::mutex mu;
  static std::set<std::string> seen;
  std::lock_guard lock(mu);
  if (!seen.insert(key).second) return;
  emit(message);
}

void record_io_event(std::string_view endpoint, std::string_view kind, std::string_view payload) {
  namespace io = ::qel::client::io;
  for (const auto& line : io::sink_event(io::new_row(endpoint, kind, payload))) emit(line);
}

// An empty key stands for "no project": it is returned for an unknown or empty cwd, and for the
// home directory itself, which is not treated as a project.
std::string project_key_for(const std::optional<std::string>& cwd) {
  if (!cwd || cwd->empty()) return {};
  if (normalized(*cwd) == normalized(store::perch::home_dir())) return {};
  return store::project::identify_dir_key(*cwd);
}

// For an endpoint "a1" and the word "commune" the file is "a1-commune.md" in the resolved
// directory. The cwd, when known, is handed over as the base for resolving; an undeclared or
// unresolvable directory gives none.
std::optional<live::DropFileRef> drop_file_ref(const PsycheSession& s, const std::optional<std::string>& dir,
                                               const std::optional<std::string>& cwd, std::string_view word) {
  if (!dir) return std::nullopt;
  auto base = cwd ? std::optional<Path>(*cwd) : std::nullopt;
  auto resolved = live::resolve_path(*dir, base);
  if (!resolved) return std::nullopt;
  return live::DropFileRef{*resolved / (s.name() + "-" + std::string(word) + ".md"), false};
}

// A failure is printed but not returned: the caller gets the path either way, so the turn goes on
// and its context key still names a file.
Path write_context_file(const Path& psyche_perch, const PsycheSession& s, std::string_view content) {
  const Path file = psyche_perch / "psyche-context.txt";
  std::error_code ec;
  fs::create_directories(psyche_perch, ec);
  if (ec) {
    emit("PSYCHE_CONTEXT_WRITE_FAIL:" + s.name() + ": " + ec.message());
    return file;
  }
  if (auto w = platform::fs::write_file(file, content); !w)
    emit("PSYCHE_CONTEXT_WRITE_FAIL:" + s.name() + ": " + w.error().text);
  return file;
}

std::string home_subnet(std::string_view name) {
  auto rec = store::info_json::read(store::perch::endpoint_dir(name));
  if (rec && rec->home_subnet && !rec->home_subnet->empty()) return *rec->home_subnet;
  return "local";
}

// Unknown values are left out instead of being set to an empty string. "subnet" is present in any
// case, since home_subnet falls back to "local".
live::RoleKeys base_role_keys(const PsycheSession& s, const std::optional<std::string>& session_id) {
  live::RoleKeys keys{{"id", s.name()}};
  if (session_id) keys["session_id"] = *session_id;
  if (s.node_label() && !s.node_label()->empty()) keys["node"] = *s.node_label();
  keys["subnet"] = home_subnet(s.name());
  return keys;
}

// Call it after base_role_keys, because it overwrites that function's session_id with the psyche's
// own; the parent's id then travels as parent_session_id.
void psyche_role_keys(live::RoleKeys& keys, const std::optional<std::string>& parent_session_id,
                      const std::string& session_id, const Path& context_file) {
  keys["session_id"] = session_id;
  if (parent_session_id && !parent_session_id->empty()) keys["parent_session_id"] = *parent_session_id;
  keys["psyche_context_file"] = context_file.string();
}

// run_pulse takes this digest once before its loop as the first value of `kept`, so a manifest
// that stays unchanged is not installed again.
std::optional<std::string> manifest_digest(const PsycheSession& s) {
  if (!s.adapter_dir()) return std::nullopt;
  auto bytes = runtime::manifest::read_manifest_file(Path(*s.adapter_dir()) / "manifest.toml");
  if (!bytes) return std::nullopt;
  return proto::identity::to_hex(crypto::sha256(*bytes));
}

// `kept` moves forward only after a successful install. A file that cannot be read, decoded or
// parsed therefore leaves the running manifest in force and is tried again at the next pulse.
void reload_manifest_if_changed(const PsycheSession& s, std::optional<std::string>& kept) {
  if (!s.adapter_dir()) return;
  auto bytes = runtime::manifest::read_manifest_file(Path(*s.adapter_dir()) / "manifest.toml");
  if (!bytes) return;
  auto digest = proto::identity::to_hex(crypto::sha256(*bytes));
  if (kept && *kept == digest) return;
  if (!platform::utf8::is_valid_utf8(*bytes)) return;
  auto m = runtime::manifest::load_manifest(*bytes);
  if (!m) return;
  s.install_manifest(*m);
  kept = digest;
}

// A budget timeout is reported apart from other failures. Only the Runtime alternative is examined
// for one; other errors count as plain failures with the same "turn: " prefix.
live::TurnOutcome turn_outcome(const qel::Result<std::string, live::PsycheTurnError>& r) {
  if (r) return live::TurnOutcome::ok();
  auto text = "turn: " + r.error().text();
  if (auto* rt = std::get_if<live::PsycheTurnError::Runtime>(&r.error().v); rt && live::is_budget_timeout(rt->error))
    return live::TurnOutcome::timeout(std::move(text));
  return live::TurnOutcome::failure(std::move(text));
}

// Same mapping as turn_outcome, but here the timeout is looked for in the Spawn alternative.
live::TurnOutcome commune_sync_outcome(const qel::Result<void, live::EchoCommuneError>& r) {
  if (r) return live::TurnOutcome::ok();
  auto text = "commune-sync: " + r.error().text();
  if (auto* sp = std::get_if<live::EchoCommuneError::Spawn>(&r.error().v); sp && live::is_budget_timeout(sp->error))
    return live::TurnOutcome::timeout(std::move(text));
  return live::TurnOutcome::failure(std::move(text));
}

// The order matters: record the intent, run the role, ingest the brief, then clear the intent and
// the strikes. An error return after the intent is written leaves it in place.
qel::Result<void, live::EchoCommuneError> run_echo_commune(const PsycheSession& s,
                                                           const std::optional<std::string>& session_id,
                                                           std::string_view trigger) {
  const std::string& name = s.name();
  auto m = s.manifest_copy();
  if (!m.session.echo_commune) {
    // The missing role returns success, so commune_sync_outcome turns it into ok and no failure is
    // counted.
    warn_once("echo-role:" + name, "ECHO_ROLE_ABSENT:" + name +
                                       ": manifest declares no [session.echo_commune] role — commune-sync skipped "
                                       "(the role is optional)");
    return {};
  }
  const auto cwd = info_cwd(name);
  const auto project_key = project_key_for(cwd);
  std::vector<std::string> lines;
  if (m.history) {
    // History is best effort: if the read fails, `lines` stays empty and the role is still run.
    auto read = live::history::read_lines(m.history, base_role_keys(s, session_id), name, std::nullopt,
                                          std::chrono::seconds(runtime::manifest::role_invocation_budget_secs(nullptr)));
    if (read) lines = std::move(*read);
  }
  auto rt = s.snapshot_state();
  rt.cwd = cwd;
  const auto budget = runtime::manifest::role_invocation_budget_secs(&*m.session.echo_commune);
  const auto perch = store::perch::endpoint_dir(name);
  (void)store::commune_intent::write(perch, store::CommuneIntent{std::string(trigger), platform::clock::now_ms(), budget});
  auto brief = live::run_echo_commune_role(live::launcher_invoker(std::move(rt)), base_role_keys(s, session_id), name,
                                           lines, std::chrono::seconds(budget));
  if (!brief) return std::unexpected(brief.error());
  auto ingested = live::ingest_drop_text(name, project_key, *brief, platform::clock::now_ms(),
                                         s.config().protection_window_ms);
  if (!ingested) {
    record_io_event(name, "COMMUNE_FAIL", "echo brief route failed: " + ingested.error());
    return std::unexpected(live::EchoCommuneError{live::EchoCommuneError::Route{ingested.error()}});
  }
  // The ingest itself succeeded here; only the project slice is dropped, so the commune still
  // counts as done.
  if (ingested->residual)
    emit("ECHO_PROJECT_UNROUTABLE:" + name + ": project slice discarded (no project anchor)");
  record_io_event(name, "COMMUNE", *brief);
  store::commune_intent::clear(perch);
  s.strikes().clear_slot(live::Slot::Turn);
  return {};
}

// The teardown runs even when the echo failed, and both results are examined only afterwards, so a
// failed echo does not keep the endpoint up. With no teardown given, signed_off is false.
qel::Result<SignoffResult, std::string> signoff_for_shutdown(const PsycheSession& s, const Teardown& teardown) {
  const bool has_role = s.manifest_copy().session.echo_commune.has_value();
  auto rec = store::info_json::read(store::perch::endpoint_dir(s.name()));
  std::optional<std::string> sid;
  if (rec && !rec->session_id.empty()) sid = rec->session_id;
  auto echo = run_echo_commune(s, sid, "signoff");
  auto down = teardown ? teardown() : qel::Result<bool, std::string>(false);
  if (!echo) return std::unexpected("echo failed during signoff: " + echo.error().text());
  if (!down) return std::unexpected("teardown failed during signoff: " + down.error());
  return SignoffResult{has_role, *down};
}

// Sixteen random bytes with the version and variant bits forced: a byte 6 of 0xAB becomes 0x4B,
// and a byte 8 of 0xFF becomes 0xBF. Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12
// layout.
std::string uuid_v4_text() {
  std::uint8_t b[16];
  crypto::random::fill(b);
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 15];
  }
  return out;
}

}  // namespace qel::client::psyche
