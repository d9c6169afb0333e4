#include "cli/picker/picker_actions.hpp"

#include "cli/attach/attach_entry.hpp"
#include "cli/commands/endpoint/cmd_endpoint_create.hpp"
#include "cli/commands/endpoint/cmd_endpoint_purge.hpp"
#include "cli/commands/endpoint/cmd_endpoint_stop.hpp"
#include "cli/commands/endpoint/defs_endpoint.hpp"
#include "cli/core/output.hpp"
#include "cli/core/text_pieces.hpp"
#include "cli/picker/shortcut_file.hpp"
#include "proto/oneline.hpp"
#include "proto/text.hpp"
#include "runtime/registry/registry.hpp"
#include "store/perch/info_json.hpp"
#include "store/perch/perch.hpp"

namespace qel::cli::picker {

std::string shortcut_basename(std::string_view adapter_spec) {
  auto resolved = runtime::registry::resolve_adapter_spec(store::perch::adapters_dir(), adapter_spec);
  if (!resolved) return "qel";
  const auto& base = resolved->manifest.adapter.shortcut_basename;
  if (!base || proto::text::trim(*base).empty()) return "qel";
  return *base;
}

std::string launcher_name(std::string_view base, std::string_view endpoint_id) {
  return shortcut_file_name(base, endpoint_id);
}

qel::Result<void, std::string> set_endpoint_adapter(std::string_view endpoint_id, std::string_view spec) {
  const auto dir = store::perch::endpoint_dir(endpoint_id);
  const std::string unreadable = "info.json absent or unreadable";
  // No record, no lock file: a perch that is gone is not brought back by the lock.
  if (!store::info_json::read(dir)) return std::unexpected(unreadable);
  auto held = store::info_json::lock(dir);
  if (!held) return std::unexpected(held.error().text);
  auto rec = store::info_json::read(dir);
  if (!rec) return std::unexpected(unreadable);
  rec->adapter = std::string(spec);
  if (auto w = store::info_json::write(dir, *rec); !w) return std::unexpected(w.error().text);
  return {};
}

void run_shortcut(PickerModel& m, const action::Shortcut& a) {
  std::error_code ec;
  std::filesystem::path here = std::filesystem::current_path(ec);
  if (ec) here = ".";
  auto r = write_endpoint_shortcut(here, shortcut_basename(a.adapter), a.endpoint_id);
  const std::string path = r.path.string();
  using K = ShortcutOutcome::Kind;
  switch (r.kind) {
    case K::Created:
      m.flash = "\u2713 shortcut written: " + path;
      break;
    case K::Updated:
      m.flash = "\u2713 shortcut updated: " + path;
      break;
    case K::Upgraded:
      m.flash = "\u2713 shortcut regenerated (it was a pre-`go` launcher): " + path;
      break;
    case K::Refused:
      m.flash = "! refused: " + path + " exists and was not written by qel (not overwritten)";
      break;
    case K::WriteFailed:
      m.flash = "! shortcut write failed: " + r.error;
      break;
  }
}

void run_set_adapter(PickerModel& m, const action::SetAdapter& a) {
  if (auto r = set_endpoint_adapter(a.endpoint_id, a.adapter); !r) {
    m.mode = PickerMode::Options;
    m.flash = "! adapter change failed: " + r.error();
    return;
  }
  m.adapter_changed(a.adapter);
  m.flash = "\u2713 harness adapter set: " + a.adapter;
}

PurgeResult purge_endpoint(std::string_view id, bool force) {
  return purge_procedure(id, force, [] { return true; });
}

void run_purge(PickerModel& m, const action::Purge& a) {
  // Without force: an online endpoint is refused, never stopped from here.
  auto r = purge_endpoint(a.endpoint_id, false);
  m.mode = PickerMode::Browse;
  using K = PurgeOutcome::Kind;
  switch (r.outcome.kind) {
    case K::Purged:
    case K::Reset:
      m.purged(a.endpoint_id);
      m.flash = "PURGED:" + a.endpoint_id;
      return;
    case K::SelfEndpoint:
      m.flash = "! purge refused: this session's own endpoint";
      return;
    case K::Online:
      m.flash = "! purge refused: endpoint is online";
      return;
    case K::SessionSurvived:
      m.flash = r.outcome.pid ? "! purge refused: session still running (root pid " + std::to_string(*r.outcome.pid) + ")"
                              : std::string("! purge refused: session still running");
      return;
    case K::ElevationRequired:
      m.flash = "! purge failed: resetting the engine room needs an elevated shell";
      return;
    case K::Aborted:
    case K::TreeRemovalFailed:
    case K::BadId:
    case K::DaemonSilent:
      m.flash = "! purge failed: " + (r.outcome.error.empty() ? std::string("aborted") : r.outcome.error);
      return;
  }
}

int run_attach(const action::Attach& a) {
  using wire::msg::AttachIntent;
  AttachIntent intent = AttachIntent::Control;
  if (a.attach_mode == AttachMode::ViewOnly) intent = AttachIntent::Viewer;
  if (a.attach_mode == AttachMode::TakeOver) intent = AttachIntent::Take;
  auto r = rc::rc_attach(a.endpoint_id, intent, false, std::nullopt);
  if (!r) {
    proto::oneline::emit("RC_FAIL:" + a.endpoint_id + ": " + r.error() +
                         unanswered_peer_step(r.error(), "nothing was attached", "attach again"));
    return 1;
  }
  return *r == rc::RcEnd::NothingThere ? 1 : 0;
}

int run_wake(const action::Wake& a) {
  std::string target = a.endpoint_id;
  if (!a.node_id.empty()) target += "@" + a.node_id;
  return endpoint_rest_verb(target, RestKind::Wake, "WOKE", true);
}

namespace {

// A resume runs with the adapter the session recorded; that adapter must still be
// registered, and becomes the endpoint's own before the launch.
std::optional<int> resume_adapter_check(const action::Launch& a) {
  if (!a.session_adapter) return std::nullopt;
  const auto dir = store::perch::endpoint_dir(a.endpoint_id);
  if (auto rec = store::info_json::read(dir); rec && rec->adapter == *a.session_adapter) return std::nullopt;
  auto resolved = runtime::registry::resolve_adapter_spec(store::perch::adapters_dir(), *a.session_adapter);
  if (!resolved) {
    proto::oneline::emit("RESUME_ADAPTER_UNREGISTERED:" + a.endpoint_id + ": the recorded session adapter '" +
                   *a.session_adapter + "' is not an active registered adapter on this node (" +
                   resolved.error().display() + "; qel adapter add)");
    return 1;
  }
  if (auto s = set_endpoint_adapter(a.endpoint_id, *a.session_adapter); !s) {
    proto::oneline::emit("RESUME_ADAPTER_STAMP_FAIL:" + a.endpoint_id + ": " + s.error());
    return 1;
  }
  return std::nullopt;
}

}  // namespace

int run_launch(const action::Launch& a) {
  if (auto refused = resume_adapter_check(a)) return *refused;
  return run_endpoint_session(a.adapter, a.endpoint_id, a.resume_session, a.launch_cwd,
                              a.launch_mode == LaunchMode::Headless, a.launch_mode == LaunchMode::ReadOnly,
                              a.anchor_subnet);
}

int run_fork(const action::Fork& a) {
  // No subnet chosen: the fork command takes the only one, or says why there is none.
  EndpointFork f{a.source, a.new_id, a.subnet.empty() ? std::nullopt : std::optional<std::string>(a.subnet), false};
  if (int code = verb_run(f, Invocation{}); code != 0 || !a.local) return code;
  return run_endpoint_session(a.adapter, a.new_id, std::nullopt, a.launch_cwd, false, false, std::nullopt);
}

}  // namespace qel::cli::picker
