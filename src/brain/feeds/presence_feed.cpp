/*
 * Answers a peer's presence questions from two sources: the broker's session list, and the
 * registry's live address with a reachability probe. Each stream line is parsed in
 * presence_stream, which takes the peer id from the stream row, and goes to answer_presence, where
 * the access gate runs before anything is looked up. What the broker says about a hosted session
 * wins over the probe.
 */
#include "brain/feeds/presence_feed.hpp"

#include "brain/dispatch/feed.hpp"
#include "client/brain_requests.hpp"
#include "client/pipe_names.hpp"
#include "net/endpoint/endpoint.hpp"
#include "platform/clock.hpp"
#include "store/db/registry.hpp"
#include "store/perch/perch.hpp"
#include "store/access/gate.hpp"

namespace qel::brain::feeds {

std::optional<wire::PresenceReply> answer_presence(const wire::PresenceRecord& rec, std::string_view peer) {
  std::optional<std::string_view> asker;
  // An empty asker reaches the gate as no asker, not as an empty name.
  if (!rec.asker.empty()) asker = rec.asker;
  if (store::access::admit_delivery(rec.target, peer, "MSG", false, asker, std::nullopt) ==
      store::access::AdmitVerdict::Refused)
    return std::nullopt;

  // Hosting: idle or busy when the broker hosts a session for the target.
  enum class Hosting { Unknown, Idle, Busy } hosting = Hosting::Unknown;
  // A failed connect, a failed listing and a list without the target all leave Unknown, so the
  // probe then decides.
  if (auto b = client::BrokerClient::connect(client::broker_socket_name(), platform::clock::now_ms())) {
    if (auto l = client::list_sessions(*b)) {
      for (const auto& s : l->sessions)
        if (s.endpoint == rec.target) {
          std::error_code ec;
          // With the error_code overload a failed check does not throw; it reads as no marker,
          // hence Busy.
          hosting = std::filesystem::exists(store::perch::idle_marker_path(rec.target), ec) ? Hosting::Idle
                                                                                              : Hosting::Busy;
          break;
        }
    }
  }
  // The registry probe runs in every case.
  enum class Probe { NoListener, Unreachable, Reachable } probe = Probe::NoListener;
  if (auto addr = store::registry::lookup_live_address(rec.target, store::perch::vunery_dir()))
    probe = net::endpoint::probe_reachable(*addr, 500) ? Probe::Reachable : Probe::Unreachable;

  // A hosted session without an idle marker gives "busy" even if the probe reached the endpoint.
  switch (hosting) {
    case Hosting::Idle: return wire::PresenceReply{"listening"};
    case Hosting::Busy: return wire::PresenceReply{"busy"};
    case Hosting::Unknown: break;
  }
  // No recorded address means "offline", but an address that did not respond proves less and falls
  // through to "unknown".
  switch (probe) {
    case Probe::Reachable: return wire::PresenceReply{"listening"};
    case Probe::NoListener: return wire::PresenceReply{"offline"};
    case Probe::Unreachable: break;
  }
  return wire::PresenceReply{"unknown"};
}

WorkerOutcome presence_stream(dispatch::StreamCall& call) {
  const std::string peer = call.row.remote_id_hex;
  return dispatch::run_feed(call.conn, call.row.stream_id, "presence feed: {} record(s)",
                            [&](std::string_view line) -> std::optional<dispatch::Acted> {
                              auto rec = wire::PresenceRecord::from_json_line(dispatch::trim_json_ws(line));
                              if (!rec) return std::nullopt;
                              auto reply = answer_presence(*rec, peer);
                              // A refusal still counts as a parsed record but carries no reply
                              // text; nullopt is kept for lines that do not parse.
                              if (!reply) return dispatch::Acted{};
                              return dispatch::Acted{reply->to_json() + "\n"};
                            });
}

}  // namespace qel::brain::feeds
