#include "wire/local/names.hpp"

#include <array>

#include "proto/json_codec.hpp"

namespace qel::wire::names {

namespace json = proto::json;

const std::vector<BrokerRecord>& broker_records() {
  using D = Direction;
  static const std::vector<BrokerRecord> t = {
      {"KillReq", {"kill"}, D::Request},
      {"SpawnReq", {"spawn", "spawn-fresh"}, D::Request},
      {"InputReq", {"input"}, D::Request},
      {"ResizeReq", {"resize"}, D::Request},
      {"SubscribeReq", {"subscribe"}, D::Request},
      {"UnsubscribeReq", {"unsubscribe"}, D::Request},
      {"TeardownReq", {"session-teardown"}, D::Request},
      {"BringUpReq", {"bring-up"}, D::Request},
      {"EndpointInputReq", {"endpoint-input"}, D::Request},
      {"AdapterApplyReq", {"adapter-apply"}, D::Request},
      {"CoordinatorImageAnnounce", {"coordinator-image-announce"}, D::Request},
      {"NetDialReq", {"net-dial", "net-dial-submit"}, D::Request},
      {"NetStreamOpenReq", {"net-stream-open"}, D::Request},
      {"NetStreamOpenerReq", {"net-stream-opener"}, D::Request},
      {"NetStreamSendReq", {"net-stream-send"}, D::Request},
      {"NetStreamSubscribeReq", {"net-stream-subscribe"}, D::Request},
      {"NetStreamUnsubscribeReq", {"net-stream-unsubscribe"}, D::Request},
      {"NetStreamRetireReq", {"net-stream-retire"}, D::Request},
      {"NetPresenceSubscribeReq", {"net-presence-subscribe"}, D::Request},
      {"PairMeetReq", {"pair-meet"}, D::Request},
      {"PairJoinReq", {"pair-join"}, D::Request},
      {"PairCodeSubmit", {"pair-code-submit"}, D::Request},
      {"SealEnrollReq", {"seal-enroll"}, D::Request},
      {"SealCeremonyReq", {"seal-ceremony"}, D::Request},
      {"SealCeremonyCodeReq", {"seal-ceremony-code"}, D::Request},

      {"Spawned", {"spawned"}, D::Answer},
      {"SpawnConflict", {"spawn-conflict"}, D::Answer},
      {"AppliedEvent", {"applied"}, D::Answer},
      {"SubscribedReply", {"subscribed"}, D::Answer},
      {"SessionsReply", {"sessions-reply"}, D::Answer},
      {"SessionInfo", {}, D::Answer},
      {"BroughtUpReply", {"brought-up"}, D::Answer},
      {"BrainRestarted", {"brain-restarted"}, D::Answer},
      {"BrokerImageReply", {"broker-image-reply"}, D::Answer},
      {"CoordinatorImageReply", {"coordinator-image-reply"}, D::Answer},
      {"CoordinatorImageAnnounceReply", {"coordinator-image-announce-reply"}, D::Answer},
      {"StallEvictsReply", {"stall-evicts-reply"}, D::Answer},
      {"EndpointInjected", {"endpoint-injected"}, D::Answer},
      {"NetStatusReply", {"net-status-reply"}, D::Answer},
      {"NetStreamsReply", {"net-streams-reply"}, D::Answer},
      {"NetStreamInfo", {}, D::Answer},
      {"NetDialed", {"net-dialed"}, D::Answer},
      {"NetStreamOpened", {"net-stream-opened"}, D::Answer},
      {"NetStreamOpenerReply", {"net-stream-opener-reply"}, D::Answer},
      {"NetSent", {"net-sent"}, D::Answer},
      {"NetStreamUnsubscribed", {"net-stream-unsubscribed"}, D::Answer},
      {"NetStreamRetired", {"net-stream-retired"}, D::Answer},
      {"MetMember", {"met-member"}, D::Answer},
      {"PairJoinReply", {"pair-joined"}, D::Answer},
      {"SealCeremonyReply", {"seal-ceremony-reply"}, D::Answer},
      {"ErrorEvent", {"error"}, D::Answer},

      {"ExitEvent", {"exit"}, D::Event},
      {"OutputEvent", {"output"}, D::Event},
      {"SizeEvent", {"size"}, D::Event},
      {"DisplacedEvent", {"displaced"}, D::Event},
      {"ViewerEvictedEvent", {"viewer_evicted"}, D::Event},
      {"SealCeremonyOpenEvent", {"seal-ceremony-open"}, D::Event},
      {"SealCeremonyResultEvent", {"seal-ceremony-result"}, D::Event},
      {"NetStreamData", {"net-stream-data"}, D::Event},
      {"NetStreamEof", {"net-stream-eof"}, D::Event},
      {"NetPresenceEvent", {"net-presence-event"}, D::Event},
  };
  return t;
}

std::string record_name(std::string_view record) {
  std::string s = "struct ";
  s += record;
  return s;
}

std::string record_length_text(std::string_view record, std::size_t fields) {
  std::string s = record_name(record);
  s += " with ";
  s += std::to_string(fields);
  s += fields == 1 ? " element" : " elements";
  return s;
}

std::optional<std::string_view> request_record_for_kind(std::string_view kind) {
  for (const auto& r : broker_records()) {
    if (r.direction != Direction::Request) continue;
    for (auto k : r.kinds)
      if (k == kind) return r.name;
  }
  return std::nullopt;
}

std::optional<std::size_t> match_key(std::span<const std::string_view> fields,
                                     std::string_view key) {
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (fields[i] == key) return i;
  return std::nullopt;
}

namespace {
constexpr std::array<std::string_view, 10> kSpawnReq = {
    "program", "args", "rows", "cols", "endpoint", "cwd", "env", "translation_binary",
    "adapter", "install_dir"};
constexpr std::array<std::string_view, 7> kSubscribeReq = {
    "session_id", "from_seq", "intent", "by", "gen", "code", "seal_ceremony"};
constexpr std::array<std::string_view, 7> kSessionInfo = {
    "session_id", "endpoint", "resume_seq", "controller_by", "pid", "adapter", "spawned_ms_ago"};
constexpr std::array<std::string_view, 8> kNetStreamInfo = {
    "stream_id", "conn_id", "remote_id_hex", "next_seq", "finished", "initiated_locally",
    "floor_seq", "lifetime"};
constexpr std::array<std::string_view, 8> kSealCeremonyOpenEvent = {
    "session_id", "ceremony_id", "content_b64", "subnet", "destination", "payload_to_sign_b64",
    "fido2_node", "offer_enroll"};
constexpr std::array<std::string_view, 3> kServeAdd = {"path", "as_name", "origin"};
constexpr std::array<std::string_view, 5> kServeScoped = {"path", "as_name", "origin", "ttl_ms",
                                                          "audience"};
constexpr std::array<std::string_view, 5> kServeLanUp = {"url", "shas", "port", "already_up",
                                                         "binder"};
constexpr std::array<std::string_view, 4> kSubscribeOutcome = {
    "controller", "viewer", "busy_controlled", "took_control"};
}  // namespace

std::span<const std::string_view> spawn_req_keys() { return kSpawnReq; }
std::span<const std::string_view> subscribe_req_keys() { return kSubscribeReq; }
std::span<const std::string_view> session_info_keys() { return kSessionInfo; }
std::span<const std::string_view> net_stream_info_keys() { return kNetStreamInfo; }
std::span<const std::string_view> seal_ceremony_open_event_keys() {
  return kSealCeremonyOpenEvent;
}
std::span<const std::string_view> subscribe_outcome_spellings() { return kSubscribeOutcome; }
std::span<const std::string_view> serve_request_add_keys() { return kServeAdd; }
std::span<const std::string_view> serve_request_scoped_keys() { return kServeScoped; }
std::span<const std::string_view> serve_result_lan_up_keys() { return kServeLanUp; }

std::expected<SubscribeOutcomeTag, json::OffsetError> match_subscribe_outcome(
    const json::Node& role) {
  switch (role.kind) {
    case json::Kind::String: {
      auto i = match_key(kSubscribeOutcome, role.text);
      if (i) return static_cast<SubscribeOutcomeTag>(*i);
      return std::unexpected(json::unknown_variant(
          role.end, role.text, {kSubscribeOutcome.begin(), kSubscribeOutcome.end()}));
    }
    case json::Kind::Number:
      if (role.number_kind == json::NumberKind::PosInt) {
        if (role.u < kSubscribeOutcome.size()) return static_cast<SubscribeOutcomeTag>(role.u);
        return std::unexpected(json::custom(
            role.end, "invalid value: " + json::describe(role) +
                          ", expected variant index 0 <= i < " +
                          std::to_string(kSubscribeOutcome.size())));
      }
      [[fallthrough]];
    default:
      return std::unexpected(json::invalid_type(role, variant_identifier));
  }
}

}  // namespace qel::wire::names
