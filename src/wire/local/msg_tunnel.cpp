#include "wire/local/msg_tunnel.hpp"

#include "wire/codec/codec_util_impl.hpp"

namespace qel::wire::msg {

using json::field;
using R = json::Read;
using W = json::Write;

namespace {

// A pair of stream ids: an array of exactly two unsigned 64-bit integers.
struct StreamPairCodec {
  static constexpr std::string_view expected = "a tuple of size 2";
  static json::Result<StreamPair> read(const json::Node& n) {
    if (n.kind != json::Kind::Array) return std::unexpected(json::invalid_type(n, expected));
    if (n.too_deep) return std::unexpected(json::cut(n));
    for (auto& it : n.items)
      if (!it.complete) return std::unexpected(json::cut(it));
    if (!n.complete) return std::unexpected(json::cut(n));
    if (n.items.size() < 2) {
      // The elements that are there are read first, as a tuple reader does.
      for (auto& it : n.items) {
        auto v = json::Codec<std::uint64_t>::read(it);
        if (!v) return std::unexpected(v.error());
      }
      return std::unexpected(json::custom(
          n.end, "invalid length " + std::to_string(n.items.size()) + ", expected a tuple of size 2"));
    }
    auto a = json::Codec<std::uint64_t>::read(n.items[0]);
    if (!a) return std::unexpected(a.error());
    auto b = json::Codec<std::uint64_t>::read(n.items[1]);
    if (!b) return std::unexpected(b.error());
    if (n.items.size() > 2)
      return std::unexpected(json::custom(
          n.end, "invalid length " + std::to_string(n.items.size()) + ", expected fewer elements in array"));
    return StreamPair{*a, *b};
  }
  static json::ordered_json write(const StreamPair& p) { return json::ordered_json::array({p.owner, p.shell}); }
};

}  // namespace

const json::EnumDef<TunnelEnd>& enum_def(TunnelEnd) {
  static const json::EnumDef<TunnelEnd> d{"TunnelEnd", {{TunnelEnd::Owner, "Owner"}, {TunnelEnd::Shell, "Shell"}}};
  return d;
}

const json::RecordDef<TunnelEnsureReq>& TunnelEnsureReq::json_def() {
  using T = TunnelEnsureReq;
  static const json::RecordDef<T> d{
      "TunnelEnsureReq",
      {field("owner", &T::owner), field("shell_id", &T::shell_id), field("token", &T::token)}};
  return d;
}

const json::RecordDef<TunnelEnsured>& TunnelEnsured::json_def() {
  using T = TunnelEnsured;
  static const json::RecordDef<T> d{
      "TunnelEnsured",
      {
          codec::field_as<codec::OptionalOf<StreamPairCodec>>("streams", &T::streams, R::OptionalDefaultNone,
                                                              W::SkipNone),
          field("error", &T::error, R::OptionalDefaultNone, W::SkipNone),
      }};
  return d;
}

const json::RecordDef<TunnelResolveReq>& TunnelResolveReq::json_def() {
  using T = TunnelResolveReq;
  static const json::RecordDef<T> d{"TunnelResolveReq",
                                    {field("owner", &T::owner), field("shell_id", &T::shell_id),
                                     field("end", &T::end), field("token", &T::token)}};
  return d;
}

const json::RecordDef<TunnelResult>& TunnelResult::json_def() {
  static const json::RecordDef<TunnelResult> d{
      "TunnelResult", {field("stream_id", &TunnelResult::stream_id, R::OptionalDefaultNone, W::SkipNone)}};
  return d;
}

const json::RecordDef<TunnelSendReq>& TunnelSendReq::json_def() {
  using T = TunnelSendReq;
  static const json::RecordDef<T> d{"TunnelSendReq",
                                    {field("stream_id", &T::stream_id), field("data_b64", &T::data_b64),
                                     field("finish", &T::finish, R::Defaulted)}};
  return d;
}

const json::RecordDef<TunnelRecvReq>& TunnelRecvReq::json_def() {
  static const json::RecordDef<TunnelRecvReq> d{"TunnelRecvReq",
                                                {field("stream_id", &TunnelRecvReq::stream_id)}};
  return d;
}

const json::RecordDef<TunnelRecvResult>& TunnelRecvResult::json_def() {
  using T = TunnelRecvResult;
  static const json::RecordDef<T> d{
      "TunnelRecvResult", {field("data_b64", &T::data_b64), field("finished", &T::finished, R::Defaulted)}};
  return d;
}

const json::RecordDef<TunnelClearReq>& TunnelClearReq::json_def() {
  using T = TunnelClearReq;
  static const json::RecordDef<T> d{"TunnelClearReq",
                                    {field("owner", &T::owner), field("shell_id", &T::shell_id)}};
  return d;
}

}  // namespace qel::wire::msg

QEL_WIRE_CODEC(qel::wire::msg::TunnelEnsureReq);
QEL_WIRE_CODEC(qel::wire::msg::TunnelEnsured);
QEL_WIRE_CODEC(qel::wire::msg::TunnelResolveReq);
QEL_WIRE_CODEC(qel::wire::msg::TunnelResult);
QEL_WIRE_CODEC(qel::wire::msg::TunnelSendReq);
QEL_WIRE_CODEC(qel::wire::msg::TunnelRecvReq);
QEL_WIRE_CODEC(qel::wire::msg::TunnelRecvResult);
QEL_WIRE_CODEC(qel::wire::msg::TunnelClearReq);
