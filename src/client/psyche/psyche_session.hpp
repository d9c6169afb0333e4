// The record a psyche-hosting endpoint's pulse and echo commune work from: the
// adapter manifest as a live value (reloaded when manifest.toml changes), the role
// runtime built from it, and the strike state; plus the small helpers both share.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "client/daemon_config.hpp"
#include "live/context.hpp"
#include "live/strikes.hpp"
#include "live/turn.hpp"
#include "runtime/launch/role_launcher.hpp"

namespace qel::client::psyche {

using Manifest = runtime::manifest::Manifest;
using Path = std::filesystem::path;

class PsycheSession {
 public:
  // None when the manifest declares no psyche_init role.
  static std::optional<PsycheSession> create(const Manifest& manifest, std::string name, DaemonConfig config,
                                             std::optional<std::string> adapter_dir);
  static std::optional<PsycheSession> for_shutdown(const std::optional<Manifest>& manifest, std::string name,
                                                   std::optional<std::string> adapter_dir);

  const DaemonConfig& config() const { return config_; }
  const std::string& name() const { return name_; }
  const std::optional<std::string>& adapter_dir() const { return adapter_dir_; }
  const std::optional<std::string>& commune_dir() const { return commune_dir_; }
  const std::optional<std::string>& signoff_dir() const { return signoff_dir_; }
  const std::optional<std::string>& node_label() const { return node_label_; }
  live::StrikeState& strikes() const { return *strikes_; }

  Manifest manifest_copy() const;
  runtime::RoleLauncher snapshot_state() const;
  void install_manifest(const Manifest& m) const;
  // Removes a sign-off left from an earlier life of the endpoint; errors dropped.
  void sweep_stale_signoff() const;

 private:
  PsycheSession() = default;
  DaemonConfig config_;
  std::string name_;
  std::optional<std::string> adapter_dir_, commune_dir_, signoff_dir_, node_label_;
  std::shared_ptr<std::shared_mutex> manifest_mu_, runtime_mu_;
  std::shared_ptr<Manifest> manifest_;
  std::shared_ptr<runtime::RoleLauncher> runtime_;
  std::shared_ptr<live::StrikeState> strikes_;
};

// Prints `message` the first time `key` is seen in this process.
void warn_once(const std::string& key, std::string_view message);
// The io event through the node's io sinks (io log, shell link); a failing sink says so on stderr.
void record_io_event(std::string_view endpoint, std::string_view kind, std::string_view payload);
std::string project_key_for(const std::optional<std::string>& cwd);
std::optional<live::DropFileRef> drop_file_ref(const PsycheSession& s, const std::optional<std::string>& dir,
                                               const std::optional<std::string>& cwd, std::string_view word);
Path write_context_file(const Path& psyche_perch, const PsycheSession& s, std::string_view content);
live::RoleKeys base_role_keys(const PsycheSession& s, const std::optional<std::string>& session_id);
void psyche_role_keys(live::RoleKeys& keys, const std::optional<std::string>& parent_session_id,
                      const std::string& session_id, const Path& context_file);
std::string home_subnet(std::string_view name);
std::optional<std::string> manifest_digest(const PsycheSession& s);
void reload_manifest_if_changed(const PsycheSession& s, std::optional<std::string>& kept);

live::TurnOutcome turn_outcome(const qel::Result<std::string, live::PsycheTurnError>& r);
live::TurnOutcome commune_sync_outcome(const qel::Result<void, live::EchoCommuneError>& r);

// Summarises the session's history through the echo_commune role and ingests the
// brief into the endpoint's context.
qel::Result<void, live::EchoCommuneError> run_echo_commune(const PsycheSession& s,
                                                           const std::optional<std::string>& session_id,
                                                           std::string_view trigger);

struct SignoffResult {
  bool echo_ran = false;
  bool signed_off = false;
};
// What tears the endpoint down once its last words are saved; true when it did.
using Teardown = std::function<qel::Result<bool, std::string>()>;
// The graceful sign-off of the shutdown verb: the echo commune with trigger
// "signoff", then the teardown. The echo's failure is reported first.
qel::Result<SignoffResult, std::string> signoff_for_shutdown(const PsycheSession& s, const Teardown& teardown);

std::string uuid_v4_text();

}  // namespace qel::client::psyche
