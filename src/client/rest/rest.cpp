/*
 * Decides and applies changes to an endpoint's rest state. transition reads the record and the
 * liveness, sorts the endpoint into awake, resting or down, and picks a shift from that group and
 * the request. The new state is written before the wake effects, the shell cascade and the early
 * advertisement, so a failed write sets off none of those. The echo marker alone is touched ahead
 * of the write. wake_brought_up is a guarded way into the same path.
 */
#include "client/rest/rest.hpp"

#include "platform/result.hpp"
#include "runtime/launch/shell_adapters.hpp"
#include "client/notif/notif_surface.hpp"
#include "client/shell/shell_close.hpp"
#include "platform/clock.hpp"
#include "proto/oneline.hpp"
#include "store/perch/info_json.hpp"
#include "store/perch/perch.hpp"

namespace qel::client {

namespace fs = std::filesystem;

namespace rest {

qel::Result<RestShift, RestError> transition(std::string_view endpoint, RestRequest request, std::uint64_t now_ms,
                                               std::optional<std::uint64_t> default_auto_suspend_ms,
                                               std::optional<bool> live_hint) {
  const auto dir = store::perch::endpoint_dir(endpoint);
  auto rec = store::info_json::read(dir);
  if (!rec)
    return std::unexpected(RestError{RestError::Kind::NotHostedHere, "this endpoint " + std::string(kNotHostedHere) +
                                                                         " — `qel endpoint list` shows where it lives"});
  const bool live = live_hint ? *live_hint : store::info_json::is_live(dir);
  const bool unbound = store::info_json::is_unbound(dir);
  std::optional<RestState> current;
  // Text that parse_state does not know leaves `current` empty, the same as no rest state, so a
  // live endpoint then counts as awake.
  if (rec->rest_state) current = parse_state(*rec->rest_state);

  // The three groups are disjoint and cover every case. Without a live session the stored state is
  // not consulted: an endpoint stored as dormant is resting if unbound and down if not.
  const bool awake = live && (!current || *current == RestState::Active);
  const bool resting = (live && current == RestState::Dormant) || (!live && unbound);
  const bool down = (live && current == RestState::Suspended) || (!live && !unbound);
  // The record's own threshold wins over the default, even when it is 0, which turns auto-suspend
  // off for this endpoint.
  auto threshold = rec->auto_suspend_after_ms ? rec->auto_suspend_after_ms : default_auto_suspend_ms;
  auto auto_due = [&] {
    if (!threshold || *threshold == 0 || !rec->dormant_since_ms) return false;
    // A clock behind the stored time gives 0 instead of wrapping round. With dormant_since_ms 1000
    // and a threshold of 5000, the suspend is due from now_ms 6000 on.
    std::uint64_t idle = now_ms > *rec->dormant_since_ms ? now_ms - *rec->dormant_since_ms : 0;
    return idle >= *threshold;
  };

  // A pair without a branch leaves this empty and returns as unchanged, such as AutoSuspend or
  // Wake on an awake endpoint.
  std::optional<RestShift> shift;
  const bool idle_like = request == RestRequest::Idle || request == RestRequest::Shift;
  if (awake && idle_like) shift = RestShift{1, 0, RestState::Dormant};
  else if (awake && request == RestRequest::Suspend) shift = RestShift{1, 0, RestState::Suspended};
  else if (resting && request == RestRequest::Suspend) shift = RestShift{0, 1, RestState::Suspended};
  else if (resting && request == RestRequest::AutoSuspend && auto_due()) shift = RestShift{0, 1, RestState::Suspended};
  else if (resting && request == RestRequest::Wake) shift = RestShift{0, 1, RestState::Active};
  else if (down && request == RestRequest::Wake) shift = RestShift{0, 2, RestState::Active};
  if (!shift) return RestShift{};

  if (shift->change == 1) mark_echo_edge(endpoint);
  const bool dormant = shift->state == RestState::Dormant;
  if (auto w = store::info_json::set_rest_state(dir, state_text(shift->state),
                                                dormant ? std::optional<std::uint64_t>(now_ms) : std::nullopt);
      !w)
    return std::unexpected(RestError{RestError::Kind::Persist, "persist rest state: " + w.error().text});
  if (shift->state == RestState::Active) on_wake(endpoint);
  cascade_shells(endpoint, *shift);
  registryhost::request_advertise_now();
  return *shift;
}

// A missing record comes back as unchanged here, where transition would fail with NotHostedHere.
qel::Result<RestShift, RestError> wake_brought_up(std::string_view endpoint, std::uint64_t now_ms) {
  auto rest = read_state(store::perch::endpoint_dir(endpoint));
  if (!rest || rest->state == RestState::Active) return RestShift{};
  return transition(endpoint, RestRequest::Wake, now_ms, std::nullopt, std::nullopt);
}

void on_wake(std::string_view endpoint) {
  // What waited while the endpoint rested is shown now; the outcomes are not reported.
  if (auto db = store::notif_store::open_db())
    (void)notif::drain_undismissed(*db, endpoint, store::load_subnets_and_visibility(), store::perch::vunery_dir(),
                                   static_cast<std::int64_t>(platform::clock::now_ms()), notif::kResurfaceGapMs);
  // Touched even when the notification store did not open.
  touch_marker(store::perch::identity_dir() / "sync-pull-now");
}

void mark_echo_edge(std::string_view endpoint) { touch_marker(store::perch::echo_edge_path(endpoint)); }

// A move to dormant leaves the shells alone. Errors are emitted as warning lines and not returned,
// so the transition still reports its shift.
void cascade_shells(std::string_view endpoint, const RestShift& shift) {
  const bool suspend = shift.state == RestState::Suspended;
  const bool wake = shift.state == RestState::Active && shift.from != 0;
  if (!suspend && !wake) return;
  const auto adapters_root = store::perch::adapters_dir();
  auto loaded = runtime::adapters::load_all_adapters(adapters_root);
  for (const auto& error :
       shellhost::close_or_relaunch_shells(store::perch::vunery_dir(), endpoint, loaded, adapters_root, suspend, wake))
    proto::oneline::emit("SHELL_CASCADE_WARN:" + std::string(endpoint) + ": " + error);
}

}  // namespace rest
}  // namespace qel::client
