#include "cli/api/session/api_bringup.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>


#include "cli/api/session/api_auth.hpp"
#include "cli/api/api_io.hpp"
#include "cli/api/session/api_seed.hpp"
#include "cli/core/output.hpp"
#include "proto/oneline.hpp"
#include "proto/overload.hpp"
#include "runtime/launch/shell_adapters.hpp"
#include "platform/fs/fs.hpp"
#include "platform/utf8.hpp"
#include "store/context/invalidation.hpp"
#include "store/perch/custody.hpp"
#include "store/perch/info_json.hpp"
#include "store/perch/perch.hpp"
#include "store/iolog/sessions_log.hpp"
#include "store/trust/subnet.hpp"
#include "store/util/util.hpp"
#include "store/trust/visibility.hpp"

namespace qel::cli::api {

namespace {

// Appends a boot entry unless the newest one already names this session.
bool append_session_entry(const std::filesystem::path& dir, const store::InfoJson& rec) {
  store::SessionEntry e;
  e.ts = store::format_utc_now();
  e.session_id = rec.session_id;
  e.cwd = rec.cwd;
  e.adapter = rec.adapter;
  auto r = store::sessions_log::append(dir, std::move(e));
  if (!r || !*r) return false;
  // The project column follows the session's directory.
  (void)store::syncmerge::record_invalidation(store::InvalScope::Endpoint{rec.id, rec.cwd});
  return true;
}

std::optional<std::map<std::string, std::string>> read_env_of(const std::string& spec) {
  auto r = runtime::adapters::resolve_adapter_spec(store::perch::adapters_dir(), spec);
  if (!r) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const auto& [name, var] : r->manifest.env) {
    if (var.direction != runtime::manifest::EnvDirection::Read) continue;
    const char* v = std::getenv(name.c_str());
    if (v && platform::utf8::is_valid_utf8(v)) out[name] = v;
  }
  return out;
}

}  // namespace

void BindOutcome::report() const {
  std::visit(proto::Overload{
                 [](const bind::Bound&) {},
                 [](const bind::NoSeed& s) {
                   proto::oneline::emit("NO_SEED:" + std::to_string(s.pid) + " (no seed for this parent pid)");
                 },
                 [](const bind::StaleSeed& s) {
                   proto::oneline::emit("STALE_SEED:" + std::to_string(s.pid) + " (anchor process is dead)");
                 },
                 [](const bind::EmptySession&) { proto::oneline::emit("EMPTY_SESSION: seed carried no session id"); },
                 [](const bind::Conflict& c) {
                   proto::oneline::emit("CONFLICT:" + c.id + " is live under session " + c.session);
                 },
                 [](const bind::AnchorRefused& a) { proto::oneline::emit("ANCHOR_REFUSED: " + a.reason); },
                 [](const bind::PsycheCustodySquat& p) {
                   proto::oneline::emit("PSYCHE_CUSTODY_SQUAT:" + p.id + " refused — the requested session id is psyche " +
                                  p.psyche + "'s own custody sid (a real perch must never pin to a psyche sid)");
                 },
                 [](const bind::IoFailure& f) { proto::oneline::emit("BIND_IO: " + f.text); },
             },
             v);
}

BindOutcome bring_up_endpoint(const BringUp& in) {
  namespace ij = store::info_json;
  const auto dir = store::perch::endpoint_dir(in.id);
  if (auto psyche = find_psyche_by_session(store::perch::vunery_dir(), in.session_id))
    return {bind::PsycheCustodySquat{in.id, *psyche}};
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return BindOutcome::io_from(ec.message());
  auto vunery = store::perch::vunery_dir();
  auto home = store::perch::home_subnet_or_parents(in.id, in.subnet, vunery);

  store::InfoJson rec;
  {
    auto lock = ij::lock(dir);
    if (!lock) return BindOutcome::io_from(lock.error().text);
    auto prev = ij::read(dir);

    if (prev) {
      // The owner is live only as the process the record names; an identity that cannot
      // be read is no owner, so no refusal rests on the pid existing and nothing more.
      const bool live = ij::runs_as_recorded(*prev);
      if (live && !prev->session_id.empty() && prev->session_id != in.session_id)
        return {bind::Conflict{in.id, prev->session_id}};
    }

    std::string state = in.endpoint_type;
    // The default type keeps a perch's own kind, except that a listener's perch a harness
    // now binds is hosted from then on.
    const bool harness_bind = in.role == BindRole::Bind && in.endpoint_type == "live_agent";
    if (in.endpoint_type == "live_agent" && prev && !prev->state.empty() &&
        !(harness_bind && prev->state == "ready_agent"))
      state = prev->state;
    auto self = static_cast<std::uint32_t>(::getpid());
    rec = store::InfoJson::make(in.id, unix_time_text(), self, in.session_id, state);
    rec.parent_pid = in.anchor;
    ij::record_identity(rec);
    ij::mark_live_in(dir);

    auto subnets = store::subnet::load_store();
    auto visibility = store::visibility::load();
    auto carried = ij::carry_over(rec, prev, subnets.subnets, visibility, home, in.adapter_spec);
    if (!carried) return {bind::AnchorRefused{carried.error().text()}};
    if (*carried) (void)store::visibility::save(visibility);

    rec.pid_role = in.role == BindRole::Listen ? store::PidRole::Relay : store::PidRole::Binder;
    if (harness_bind) rec.controllable = true;
    else if (!prev) rec.controllable.reset();
    else {
      rec.controllable = prev->controllable;
      if (prev->pid_role == store::PidRole::Relay && prev->pid.number() && !ij::runs_as_recorded(*prev) &&
          prev->controllable == true)
        rec.controllable.reset();
    }
    rec.cwd = in.cwd ? in.cwd : (prev ? prev->cwd : std::nullopt);
    std::optional<std::map<std::string, std::string>> env;
    if (in.adapter_spec) env = read_env_of(*in.adapter_spec);
    if (env) rec.read_env = std::move(*env);
    else if (prev) rec.read_env = prev->read_env;
    // An ended session's record wakes for a new one. The endpoint driver marks an offline
    // record "unbound" while its launch is in flight, so that counts as ended too.
    const bool ended = prev && (prev->status == std::optional<std::string>("offline") ||
                                prev->status == std::optional<std::string>("unbound"));
    if (ended && prev->session_id != in.session_id) {
      rec.rest_state = "active";
      rec.dormant_since_ms.reset();
    } else if (prev) {
      rec.rest_state = prev->rest_state;
      rec.dormant_since_ms = prev->dormant_since_ms;
    }
    if (auto w = ij::write(dir, rec); !w) return BindOutcome::io_from(w.error().text);
    // A session bound again ends a stop on request.
    (void)store::custody::lift_stopped(dir);
  }

  if (auto r = platform::fs::write_file(store::perch::ready_marker_in(dir), ""); !r)
    return BindOutcome::io_from(r.error().text);

  if (!in.session_id.empty() && append_session_entry(dir, rec)) record_bare_io_event(in.id, "boot");

  auto token = read_api_token(dir);
  std::string t = token ? *token : mint_api_token();
  if (auto w = write_api_token(dir, t); !w) return BindOutcome::io_from(w.error().text);
  return {bind::Bound{t}};
}

}  // namespace qel::cli::api
