/*
 * Adapts the feeds to the dispatcher's handler signature. Each handler passes on the call's
 * connection, stream id and proven peer, loads what else its feed needs, and maps an error to
 * Failed and a result to Served with a text for it. That choice matters to serve_stream, which
 * retires a Served stream unless it is an attach. The attach handler has one more step, finding
 * the session before it serves.
 */
#include "brain/feeds/feed_handlers.hpp"

#include "brain/attach/attach_relay.hpp"
#include "brain/feeds/notif_feed.hpp"
#include "brain/feeds/registry_feed.hpp"
#include "brain/feeds/registry_host.hpp"
#include "brain/feeds/rest_feed.hpp"
#include "brain/sync/sync.hpp"
#include "client/brain_requests.hpp"
#include "client/daemon_config.hpp"
#include "client/pipe_names.hpp"
#include "proto/json_build.hpp"
#include "store/perch/perch.hpp"

namespace qel::brain::feeds {

namespace pj = proto::json;

WorkerOutcome registry_stream(dispatch::StreamCall& call) {
  // A call without a feed context uses the empty node id to look up the shared host.
  const std::string node = call.feed ? call.feed->node_id_hex : std::string();
  auto r = feed_registry(call.conn, call.row.stream_id, call.row.remote_id_hex, *RegistryHost::shared(node),
                         call.row.conn_id);
  if (!r) return Failed{r.error()};
  return Served{*r};
}

WorkerOutcome notif_stream(dispatch::StreamCall& call) {
  auto r = notif::feed_notif(call.conn, call.row.stream_id, call.row.remote_id_hex, call.row.conn_id);
  if (!r) return Failed{r.error()};
  return Served{*r};
}

WorkerOutcome sync_stream(dispatch::StreamCall& call) {
  // Opened before anything is served, so a store that does not open fails the stream with nothing
  // sent from here.
  auto repo = store::contextstore::open();
  if (!repo) return Failed{repo.error().text};
  const auto policy = sync::load_origin_policy();
  auto r = sync::serve_pull(call.conn, call.row.stream_id, call.row.remote_id_hex, *repo, policy,
                            store::perch::home_dir() / "scratch" / "net");
  if (!r) return Failed{r.error().text};
  return Served{r->debug()};
}

WorkerOutcome rest_stream(dispatch::StreamCall& call) {
  auto config = client::daemon_config::load();
  auto r = serve_rest(call.conn, call.row.stream_id, call.row.remote_id_hex, config.auto_suspend_after_ms);
  if (!r) return Failed{r.error().text};
  return Served{r->debug()};
}

namespace {

// The session an attach request names: the endpoint's session when it names one, else
// its session id when that session carries an endpoint.
struct Resolved {
  std::string endpoint;
  std::uint64_t session = 0;
  bool by_endpoint = false;
};
// A named endpoint settles the matter, with no fallback: a request with endpoint_id "a" and
// session_id 7 finds nothing if "a" has no session, even while session 7 runs. The id counts only
// when endpoint_id is absent, empty or not a string.
std::optional<Resolved> resolve_session(client::BrokerClient& b, const pj::JsonValue& first,
                                        const std::optional<std::string>& endpoint) {
  if (endpoint) {
    auto s = attach::session_for_endpoint(b, *endpoint);
    if (!s) return std::nullopt;
    return Resolved{*endpoint, *s, true};
  }
  auto m = pj::member(first, "session_id");
  auto id = m ? pj::unsigned_of(*m) : std::nullopt;
  if (!id) return std::nullopt;
  auto l = client::list_sessions(b);
  if (!l) return std::nullopt;
  // A session without an endpoint is passed over, so an id that matches one is refused like an
  // unknown id.
  for (const auto& s : l->sessions)
    if (s.session_id == *id && !s.endpoint.empty()) return Resolved{s.endpoint, *id, false};
  return std::nullopt;
}

}  // namespace

// Here the endpoint named by the record is more than a log text: it picks the session. A request
// that resolves to none is answered with an empty send and ends as Served, not Failed, and the
// send's own result is dropped.
WorkerOutcome attach_stream(dispatch::StreamCall& call) {
  auto found = resolve_session(call.conn, call.first, call.endpoint);
  if (!found) {
    (void)client::net_stream_send(call.conn, call.row.stream_id, "", 0, std::nullopt, true);
    return Served{"attach refused: unlabeled/unknown session"};
  }
  // A record that does not decode does not stop the call; its error text travels in the
  // AttachCall, and serve_attach gets either the record or the reason.
  auto first = wire::msg::attach_record_from_value(call.first);
  attach::AttachCall a{call.conn,
                       client::broker_socket_name(),
                       call.row.stream_id,
                       found->endpoint,
                       call.row.remote_id_hex,
                       call.row.floor_seq,
                       found->by_endpoint,
                       found->session,
                       first ? qel::Result<wire::msg::AttachRecord, std::string>(std::move(*first))
                             : qel::Result<wire::msg::AttachRecord, std::string>(std::unexpected(first.error().text()))};
  auto r = attach::serve_attach(a);
  if (!r) return Failed{r.error().text};
  return Served{r->debug()};
}

}  // namespace qel::brain::feeds
