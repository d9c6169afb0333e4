#include "brain/feeds/serve_probe_feed.hpp"

#include <algorithm>

#include "brain/feeds/one_request.hpp"
#include "proto/text.hpp"
#include "store/serving/subnet_detachments.hpp"
#include "store/trust/subnet.hpp"
#include "wire/mesh/peer_records.hpp"

namespace qel::brain::feeds {

bool serves_subnet(std::string_view name) {
  const auto subnets = store::subnet::load_store();
  if (!store::subnet::find_record(subnets, name)) return false;
  return !store::subnet_detachments::is_detached(store::subnet_detachments::load(), name);
}

qel::Result<std::pair<std::string, bool>, platform::IoError> answer_serve_probe(client::BrokerClient& b,
                                                                             std::uint64_t stream_id) {
  auto req = take_request<wire::ServeProbeRequest, wire::ndjson::ServeProbeRecordDecoder>(b, stream_id);
  if (!req) return std::unexpected(req.error());
  if (!*req) return std::unexpected(platform::io_error(platform::IoKind::Other, std::string(no_request_text)));
  const bool serving = serves_subnet((*req)->serve_probe);
  const auto line = wire::ndjson::encode_serve_probe_record({wire::ServeProbeReply{serving}});
  if (auto s = finish_stream(b, stream_id, line); !s) return std::unexpected(s.error());
  return std::pair{std::move((*req)->serve_probe), serving};
}

qel::Result<bool, platform::IoError> probe_serving(client::BrokerClient& b, std::uint64_t conn_id,
                                                   std::string_view name) {
  auto opened = client::net_stream_open(b, conn_id, 0, std::nullopt, wire::msg::StreamLifetime::Durable);
  if (!opened) return std::unexpected(opened.error());
  const auto stream = opened->stream_id;
  const auto line = wire::ndjson::encode_serve_probe_record({wire::ServeProbeRequest{std::string(name)}});
  if (auto s = client::net_stream_send(b, stream, line, 0, std::nullopt, true); !s) return std::unexpected(s.error());
  if (auto s = client::net_stream_subscribe(b, stream, 0); !s) return std::unexpected(s.error());
  auto reply = first_record<wire::ServeProbeReply, wire::ndjson::ServeProbeRecordDecoder>(b, stream);
  if (!reply) return std::unexpected(reply.error());
  return *reply && (*reply)->serving;
}

WorkerOutcome serve_probe_stream(dispatch::StreamCall& call) {
  auto r = answer_serve_probe(call.conn, call.row.stream_id);
  if (!r) return Failed{r.error().text};
  return Served{"(" + proto::text::debug_str(r->first) + ", " + (r->second ? "true" : "false") + ")"};
}

}  // namespace qel::brain::feeds
