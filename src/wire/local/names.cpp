#include "wire/local/names.hpp"

#include <array>

#include "platform/result.hpp"
#include "proto/json_codec.hpp"
#include "wire/local/events.hpp"
#include "wire/local/msg_net.hpp"
#include "wire/local/msg_pair.hpp"
#include "wire/local/msg_seal.hpp"
#include "wire/local/msg_session.hpp"

namespace qel::wire::names {

namespace json = proto::json;

namespace {

// One row: the record's name as its codec spells it, and the kinds of the record and
// of the siblings that share its payload (none for list elements).
template <class T, class... Siblings>
BrokerRecord row(Direction d) {
  BrokerRecord r{T::json_def().name, {}, d};
  if constexpr (Kinded<T>) r.kinds = {T::kind, Siblings::kind...};
  return r;
}

// The one record whose codec is written by hand.
template <class T>
BrokerRecord row(std::string_view name, Direction d) {
  return BrokerRecord{name, {T::kind}, d};
}

}  // namespace

const std::vector<BrokerRecord>& broker_records() {
  using D = Direction;
  using namespace msg;
  static const std::vector<BrokerRecord> t = {
      row<KillReq>(D::Request),
      row<SpawnReq, SpawnFreshReq>(D::Request),
      row<InputReq>(D::Request),
      row<ResizeReq>(D::Request),
      row<SubscribeReq>(D::Request),
      row<UnsubscribeReq>(D::Request),
      row<TeardownReq>(D::Request),
      row<BringUpReq>(D::Request),
      row<EndpointInputReq>(D::Request),
      row<AdapterApplyReq>(D::Request),
      row<CoordinatorImageAnnounce>(D::Request),
      row<NetDialReq, NetDialSubmitReq>(D::Request),
      row<NetStreamOpenReq>(D::Request),
      row<NetStreamOpenerReq>(D::Request),
      row<NetStreamSendReq>(D::Request),
      row<NetStreamSubscribeReq>(D::Request),
      row<NetStreamUnsubscribeReq>(D::Request),
      row<NetStreamRetireReq>(D::Request),
      row<NetStreamsWaitReq>(D::Request),
      row<NetPresenceSubscribeReq>(D::Request),
      row<PairMeetReq>(D::Request),
      row<PairJoinReq>(D::Request),
      row<PairCodeSubmit>(D::Request),
      row<SealEnrollReq>(D::Request),
      row<SealCeremonyReq>(D::Request),
      row<SealCeremonyCodeReq>(D::Request),

      row<Spawned>(D::Answer),
      row<SpawnConflict>(D::Answer),
      row<AppliedEvent>(D::Answer),
      row<SubscribedReply>("SubscribedReply", D::Answer),
      row<SessionsReply>(D::Answer),
      row<SessionInfo>(D::Answer),
      row<BroughtUpReply>(D::Answer),
      row<BrainRestarted>(D::Answer),
      row<BrokerImageReply>(D::Answer),
      row<CoordinatorImageReply>(D::Answer),
      row<CoordinatorImageAnnounceReply>(D::Answer),
      row<StallEvictsReply>(D::Answer),
      row<EndpointInjected>(D::Answer),
      row<NetStatusReply>(D::Answer),
      row<NetStreamsReply>(D::Answer),
      row<NetStreamsArrival>(D::Answer),
      row<NetStreamInfo>(D::Answer),
      row<NetDialed>(D::Answer),
      row<NetStreamOpened>(D::Answer),
      row<NetStreamOpenerReply>(D::Answer),
      row<NetSent>(D::Answer),
      row<NetStreamUnsubscribed>(D::Answer),
      row<NetStreamRetired>(D::Answer),
      row<MetMember>(D::Answer),
      row<PairJoinReply>(D::Answer),
      row<SealCeremonyReply>(D::Answer),
      row<ErrorEvent>(D::Answer),

      row<ExitEvent>(D::Event),
      row<OutputEvent>(D::Event),
      row<SizeEvent>(D::Event),
      row<DisplacedEvent>(D::Event),
      row<ViewerEvictedEvent>(D::Event),
      row<SealCeremonyOpenEvent>(D::Event),
      row<SealCeremonyResultEvent>(D::Event),
      row<NetStreamData>(D::Event),
      row<NetStreamEof>(D::Event),
      row<NetStreamTaken>(D::Event),
      row<NetPresenceEvent>(D::Event),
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

qel::Result<SubscribeOutcomeTag, json::OffsetError> match_subscribe_outcome(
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
