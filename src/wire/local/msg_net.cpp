#include "wire/local/msg_net.hpp"

#include "wire/codec/codec_util_impl.hpp"

namespace qel::wire::msg {

using json::field;
using R = json::Read;
using W = json::Write;

const json::EnumDef<StreamLifetime>& enum_def(StreamLifetime) {
  static const json::EnumDef<StreamLifetime> d{
      "StreamLifetime",
      {{StreamLifetime::Durable, "durable"}, {StreamLifetime::ConnectionBound, "connection-bound"}}};
  return d;
}

const json::RecordDef<NetStatusReply>& NetStatusReply::json_def() {
  using T = NetStatusReply;
  static const json::RecordDef<T> d{
      "NetStatusReply",
      {
          field("enabled", &T::enabled),
          field("node_id_hex", &T::node_id_hex, R::OptionalDefaultNone, W::SkipNone),
          field("addr", &T::addr, R::Defaulted),
          field("conn_count", &T::conn_count, R::Defaulted),
          field("streams_held", &T::streams_held, R::Defaulted),
          field("stream_seats", &T::stream_seats, R::Defaulted),
      }};
  return d;
}

const json::RecordDef<NetStreamInfo>& NetStreamInfo::json_def() {
  using T = NetStreamInfo;
  static const json::RecordDef<T> d{
      "NetStreamInfo",
      {
          field("stream_id", &T::stream_id),
          field("conn_id", &T::conn_id),
          field("remote_id_hex", &T::remote_id_hex),
          field("next_seq", &T::next_seq),
          field("finished", &T::finished, R::Defaulted),
          field("initiated_locally", &T::initiated_locally, R::Defaulted),
          field("floor_seq", &T::floor_seq, R::Defaulted),
          field("lifetime", &T::lifetime, R::Defaulted, W::SkipDefault, StreamLifetime::Durable),
      }};
  return d;
}

const json::RecordDef<NetStreamsReply>& NetStreamsReply::json_def() {
  static const json::RecordDef<NetStreamsReply> d{
      "NetStreamsReply", {field("streams", &NetStreamsReply::streams, R::Defaulted)}};
  return d;
}

const json::RecordDef<NetStreamsWaitReq>& NetStreamsWaitReq::json_def() {
  using T = NetStreamsWaitReq;
  static const json::RecordDef<T> d{
      "NetStreamsWaitReq", {field("after", &T::after, R::Defaulted), field("wait_ms", &T::wait_ms, R::Defaulted)}};
  return d;
}

const json::RecordDef<NetStreamsArrival>& NetStreamsArrival::json_def() {
  static const json::RecordDef<NetStreamsArrival> d{"NetStreamsArrival",
                                                    {field("arrivals", &NetStreamsArrival::arrivals)}};
  return d;
}

const json::RecordDef<NetDialReq>& NetDialReq::json_def() {
  using T = NetDialReq;
  static const json::RecordDef<T> d{"NetDialReq",
                                    {
                                        field("addr", &T::addr),
                                        field("op_id", &T::op_id, R::OptionalDefaultNone, W::SkipNone),
                                        field("minter", &T::minter, R::OptionalDefaultNone, W::SkipNone),
                                    }};
  return d;
}

const json::RecordDef<NetDialed>& NetDialed::json_def() {
  using T = NetDialed;
  static const json::RecordDef<T> d{"NetDialed",
                                    {
                                        field("conn_id", &T::conn_id),
                                        field("remote_id_hex", &T::remote_id_hex),
                                        field("op_id", &T::op_id, R::OptionalDefaultNone, W::SkipNone),
                                        field("applied_now", &T::applied_now, R::Defaulted),
                                        field("remote_addr", &T::remote_addr, R::Defaulted),
                                    }};
  return d;
}

const json::RecordDef<NetStreamOpenReq>& NetStreamOpenReq::json_def() {
  using T = NetStreamOpenReq;
  static const json::RecordDef<T> d{
      "NetStreamOpenReq",
      {
          field("conn_id", &T::conn_id),
          field("op_id", &T::op_id, R::OptionalDefaultNone, W::SkipNone),
          field("minter", &T::minter, R::OptionalDefaultNone, W::SkipNone),
          field("lifetime", &T::lifetime, R::Defaulted, W::SkipDefault, StreamLifetime::Durable),
          field("urgent", &T::urgent, R::Defaulted, W::SkipDefault),
      }};
  return d;
}

const json::RecordDef<NetStreamOpened>& NetStreamOpened::json_def() {
  using T = NetStreamOpened;
  static const json::RecordDef<T> d{"NetStreamOpened",
                                    {
                                        field("stream_id", &T::stream_id),
                                        field("conn_id", &T::conn_id),
                                        field("op_id", &T::op_id, R::OptionalDefaultNone, W::SkipNone),
                                        field("applied_now", &T::applied_now, R::Defaulted),
                                        field("tells_whole", &T::tells_whole, R::Defaulted, W::SkipDefault),
                                    }};
  return d;
}

const json::RecordDef<NetStreamOpenerReq>& NetStreamOpenerReq::json_def() {
  static const json::RecordDef<NetStreamOpenerReq> d{
      "NetStreamOpenerReq", {field("stream_id", &NetStreamOpenerReq::stream_id)}};
  return d;
}

const json::RecordDef<NetStreamOpenerReply>& NetStreamOpenerReply::json_def() {
  using T = NetStreamOpenerReply;
  static const json::RecordDef<T> d{
      "NetStreamOpenerReply",
      {field("stream_id", &T::stream_id), field("opener_b64", &T::opener_b64, R::OptionalDefaultNone),
       field("conn_quiet_ms", &T::conn_quiet_ms, R::OptionalDefaultNone, W::SkipNone)}};
  return d;
}

const json::RecordDef<NetStreamSendReq>& NetStreamSendReq::json_def() {
  using T = NetStreamSendReq;
  static const json::RecordDef<T> d{"NetStreamSendReq",
                                    {
                                        field("stream_id", &T::stream_id),
                                        field("data_b64", &T::data_b64),
                                        field("op_id", &T::op_id, R::OptionalDefaultNone, W::SkipNone),
                                        field("minter", &T::minter, R::OptionalDefaultNone, W::SkipNone),
                                        field("finish", &T::finish, R::Defaulted),
                                        field("progress", &T::progress, R::Defaulted, W::SkipDefault),
                                    }};
  return d;
}

const json::RecordDef<NetStreamTaken>& NetStreamTaken::json_def() {
  using T = NetStreamTaken;
  static const json::RecordDef<T> d{"NetStreamTaken", {field("stream_id", &T::stream_id), field("taken", &T::taken),
                                     field("whole", &T::whole, R::Defaulted, W::SkipDefault)}};
  return d;
}

const json::RecordDef<NetSent>& NetSent::json_def() {
  using T = NetSent;
  static const json::RecordDef<T> d{"NetSent",
                                    {field("stream_id", &T::stream_id), field("op_id", &T::op_id),
                                     field("applied_now", &T::applied_now, R::Defaulted)}};
  return d;
}

const json::RecordDef<NetStreamSubscribeReq>& NetStreamSubscribeReq::json_def() {
  using T = NetStreamSubscribeReq;
  static const json::RecordDef<T> d{"NetStreamSubscribeReq",
                                    {field("stream_id", &T::stream_id), field("from_seq", &T::from_seq)}};
  return d;
}

const json::RecordDef<NetStreamData>& NetStreamData::json_def() {
  using T = NetStreamData;
  static const json::RecordDef<T> d{
      "NetStreamData",
      {field("stream_id", &T::stream_id), field("seq", &T::seq), field("data_b64", &T::data_b64)}};
  return d;
}

const json::RecordDef<NetStreamEof>& NetStreamEof::json_def() {
  using T = NetStreamEof;
  static const json::RecordDef<T> d{"NetStreamEof",
                                    {field("stream_id", &T::stream_id), field("next_seq", &T::next_seq)}};
  return d;
}

const json::RecordDef<NetStreamUnsubscribeReq>& NetStreamUnsubscribeReq::json_def() {
  static const json::RecordDef<NetStreamUnsubscribeReq> d{
      "NetStreamUnsubscribeReq", {field("stream_id", &NetStreamUnsubscribeReq::stream_id)}};
  return d;
}

const json::RecordDef<NetStreamUnsubscribed>& NetStreamUnsubscribed::json_def() {
  using T = NetStreamUnsubscribed;
  static const json::RecordDef<T> d{
      "NetStreamUnsubscribed",
      {field("stream_id", &T::stream_id), field("removed", &T::removed, R::Defaulted)}};
  return d;
}

const json::RecordDef<NetStreamRetireReq>& NetStreamRetireReq::json_def() {
  using T = NetStreamRetireReq;
  static const json::RecordDef<T> d{
      "NetStreamRetireReq",
      {field("stream_id", &T::stream_id), field("terminal", &T::terminal, R::Defaulted, W::SkipDefault)}};
  return d;
}

const json::RecordDef<NetStreamRetired>& NetStreamRetired::json_def() {
  using T = NetStreamRetired;
  static const json::RecordDef<T> d{
      "NetStreamRetired", {field("stream_id", &T::stream_id), field("removed", &T::removed, R::Defaulted)}};
  return d;
}

const json::RecordDef<NetPresenceSubscribeReq>& NetPresenceSubscribeReq::json_def() {
  static const json::RecordDef<NetPresenceSubscribeReq> d{
      "NetPresenceSubscribeReq", {field("from_seq", &NetPresenceSubscribeReq::from_seq)}};
  return d;
}

const json::RecordDef<NetPresenceEvent>& NetPresenceEvent::json_def() {
  using T = NetPresenceEvent;
  static const json::RecordDef<T> d{
      "NetPresenceEvent",
      {
          field("seq", &T::seq),
          field("kind", &T::change),
          field("conn_id", &T::conn_id),
          field("remote_id_hex", &T::remote_id_hex),
          field("reason", &T::reason, R::OptionalDefaultNone, W::SkipNone),
          field("remote_addr", &T::remote_addr, R::Defaulted, W::SkipDefault),
      }};
  return d;
}

Envelope net_dialed_event(std::uint64_t conn_id, std::string remote_id_hex,
                          std::optional<std::uint64_t> op_id, bool applied_now,
                          json::JsonValue remote_addr) {
  return envelope_of(NetDialed{conn_id, std::move(remote_id_hex), op_id, applied_now,
                                             std::move(remote_addr)});
}

Envelope net_stream_data_event(std::uint64_t stream_id, std::uint64_t seq, std::string_view bytes) {
  return envelope_of(NetStreamData{stream_id, seq, B64::of(bytes)});
}

Envelope net_stream_eof_event(std::uint64_t stream_id, std::uint64_t next_seq) {
  return envelope_of(NetStreamEof{stream_id, next_seq});
}

Envelope net_presence_event(const NetPresenceEvent& ev) { return envelope_of(ev); }

}  // namespace qel::wire::msg

QEL_WIRE_CODEC(qel::wire::msg::NetStatusReply);
QEL_WIRE_CODEC(qel::wire::msg::NetStreamInfo);
QEL_WIRE_CODEC(qel::wire::msg::NetStreamsReply);
QEL_WIRE_CODEC(qel::wire::msg::NetStreamsWaitReq);
QEL_WIRE_CODEC(qel::wire::msg::NetStreamsArrival);
QEL_WIRE_CODEC(qel::wire::msg::NetDialReq);
QEL_WIRE_CODEC(qel::wire::msg::NetDialed);
QEL_WIRE_CODEC(qel::wire::msg::NetStreamOpenReq);
QEL_WIRE_CODEC(qel::wire::msg::NetStreamOpened);
QEL_WIRE_CODEC(qel::wire::msg::NetStreamOpenerReq);
QEL_WIRE_CODEC(qel::wire::msg::NetStreamOpenerReply);
QEL_WIRE_CODEC(qel::wire::msg::NetStreamSendReq);
QEL_WIRE_CODEC(qel::wire::msg::NetSent);
QEL_WIRE_CODEC(qel::wire::msg::NetStreamTaken);
QEL_WIRE_CODEC(qel::wire::msg::NetStreamSubscribeReq);
QEL_WIRE_CODEC(qel::wire::msg::NetStreamData);
QEL_WIRE_CODEC(qel::wire::msg::NetStreamEof);
QEL_WIRE_CODEC(qel::wire::msg::NetStreamUnsubscribeReq);
QEL_WIRE_CODEC(qel::wire::msg::NetStreamUnsubscribed);
QEL_WIRE_CODEC(qel::wire::msg::NetStreamRetireReq);
QEL_WIRE_CODEC(qel::wire::msg::NetStreamRetired);
QEL_WIRE_CODEC(qel::wire::msg::NetPresenceSubscribeReq);
QEL_WIRE_CODEC(qel::wire::msg::NetPresenceEvent);
