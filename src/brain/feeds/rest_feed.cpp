#include "brain/feeds/rest_feed.hpp"

#include "brain/feeds/one_request.hpp"

#include "client/brain_requests.hpp"
#include "client/rest/rest.hpp"
#include "platform/clock.hpp"
#include "proto/text.hpp"
#include "store/access/gate.hpp"
#include "wire/local/msg_net.hpp"
#include "wire/mesh/peer_records.hpp"

namespace qel::brain::feeds {

using platform::IoError;
using platform::IoKind;
using RestKind = RestServeOutcome::Kind;

std::string RestServeOutcome::debug() const {
  switch (kind) {
    case RestKind::Refused: return "Refused";
    case RestKind::NoEdge: return "NoEdge";
    case RestKind::Edge: return "Edge(" + proto::text::debug_str(text) + ")";
    case RestKind::Failed: return "Failed(" + proto::text::debug_str(text) + ")";
    case RestKind::BadRequest: return "BadRequest(" + proto::text::debug_str(text) + ")";
  }
  return "Refused";
}

namespace {

std::string_view state_name(std::uint8_t from) {
  return from == 0 ? "Active" : from == 1 ? "Dormant" : "Suspended";
}
std::string_view state_name(client::rest::RestState s) {
  switch (s) {
    case client::rest::RestState::Active: return "Active";
    case client::rest::RestState::Dormant: return "Dormant";
    case client::rest::RestState::Suspended: return "Suspended";
  }
  return "Active";
}

qel::Result<RestServeOutcome, IoError> answer(client::BrokerClient& b, std::uint64_t stream, std::string outcome,
                                              std::string detail, RestServeOutcome out) {
  auto line = wire::RestRecord{wire::RestReply{std::move(outcome), std::move(detail)}}.to_json() + "\n";
  if (auto s = finish_stream(b, stream, line); !s) return std::unexpected(s.error());
  return out;
}

qel::Result<RestServeOutcome, IoError> serve_request(client::BrokerClient& b, std::uint64_t stream, std::string_view origin,
                                                     const wire::RestRequest& req,
                                                     std::optional<std::uint64_t> auto_suspend_ms) {
  client::rest::RestRequest move;
  std::string_view surface;
  if (req.event == "wake") {
    move = client::rest::RestRequest::Wake;
    surface = "WAKE";
  } else if (req.event == "suspend") {
    move = client::rest::RestRequest::Suspend;
    surface = "SUSPEND";
  } else {
    return answer(b, stream, "fail", "unknown rest event " + req.event,
                  {RestKind::BadRequest, "unknown event " + req.event + " (op " + req.op_id + ")"});
  }
  if (store::access::admit_operation(req.endpoint, origin, surface, false) == store::access::AdmitVerdict::Refused) {
    if (auto s = refuse_stream(b, stream, wire::StreamKind::Rest, surface); !s) return std::unexpected(s.error());
    return RestServeOutcome{RestKind::Refused, {}};
  }
  auto shift = client::rest::transition(req.endpoint, move, platform::clock::now_ms(), auto_suspend_ms, std::nullopt);
  if (!shift) return answer(b, stream, "fail", shift.error().text, {RestKind::Failed, shift.error().text});
  if (shift->change == 2) return answer(b, stream, "no_edge", "", {RestKind::NoEdge, {}});
  std::string detail = std::string(state_name(shift->from)) + "->" + std::string(state_name(shift->state));
  return answer(b, stream, "edge", detail, {RestKind::Edge, detail});
}

}  // namespace

qel::Result<RestServeOutcome, IoError> serve_rest(client::BrokerClient& b, std::uint64_t stream_id, std::string_view origin,
                                                  std::optional<std::uint64_t> auto_suspend_ms) {
  auto req = take_request<wire::RestRequest, wire::ndjson::RestRecordDecoder>(b, stream_id);
  if (!req) return std::unexpected(req.error());
  if (!*req) return RestServeOutcome{RestKind::BadRequest, std::string(no_request_text)};
  return serve_request(b, stream_id, origin, **req, auto_suspend_ms);
}

}  // namespace qel::brain::feeds
