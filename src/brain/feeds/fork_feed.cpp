/*
 * Runs the fork feed line by line through run_feed, passing the connection's proven peer with each
 * request. The context is taken once and shared by all records of the stream.
 */
#include "brain/feeds/fork_feed.hpp"

#include "brain/dispatch/feed.hpp"
#include "net/fork/fork_admission.hpp"
#include "wire/mesh/peer_records.hpp"

namespace qel::brain::feeds {

WorkerOutcome fork_stream(dispatch::StreamCall& call) {
  const std::string peer = call.row.remote_id_hex;
  const auto open_context = net::fork::tracked_context();
  return dispatch::run_feed(call.conn, call.row.stream_id, "fork feed: {} record(s)",
                            [&](std::string_view line) -> std::optional<dispatch::Acted> {
                              // An empty optional marks a line that is no fork record, whereas an
                              // empty Acted marks a record handled without a reply.
                              auto rec = wire::ForkRecord::from_json_line(dispatch::trim_json_ws(line));
                              if (!rec) return std::nullopt;
                              auto reply = net::fork::serve_fork_request(*rec, peer, open_context);
                              if (!reply) return dispatch::Acted{};
                              return dispatch::Acted{wire::ndjson::encode_fork_reply(*reply)};
                            });
}

}  // namespace qel::brain::feeds
