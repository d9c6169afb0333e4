// Tunnel pipe records: byte tunnels between an owner endpoint and one of its shell
// instances, each a pair of stream ends of the node's network host.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "proto/json.hpp"
#include "wire/codec/codec_util.hpp"

namespace qel::wire::msg {

namespace json = proto::json;

// Which end of a tunnel. The spellings are capitalised: "Owner", "Shell".
enum class TunnelEnd : std::uint8_t { Owner, Shell };
const json::EnumDef<TunnelEnd>& enum_def(TunnelEnd);

// The two stream ids of a tunnel, written as a two-element array, owner end first.
struct StreamPair {
  std::uint64_t owner = 0;
  std::uint64_t shell = 0;
  bool operator==(const StreamPair&) const = default;
};

// Kind "tunnel_ensure".
struct TunnelEnsureReq {
  std::string owner;
  std::string shell_id;
  std::string token;
  static const json::RecordDef<TunnelEnsureReq>& json_def();
  bool operator==(const TunnelEnsureReq&) const = default;
};

// Kind "tunnel_ensured": exactly one of the two is written.
struct TunnelEnsured {
  std::optional<StreamPair> streams;
  std::optional<std::string> error;  // "net disabled" without a network host
  static const json::RecordDef<TunnelEnsured>& json_def();
  bool operator==(const TunnelEnsured&) const = default;
};

// Kind "tunnel_resolve".
struct TunnelResolveReq {
  std::string owner;
  std::string shell_id;
  TunnelEnd end = TunnelEnd::Owner;
  std::string token;
  static const json::RecordDef<TunnelResolveReq>& json_def();
  bool operator==(const TunnelResolveReq&) const = default;
};

// Kind "tunnel_result".
struct TunnelResult {
  std::optional<std::uint64_t> stream_id;  // none: no tunnel, or another token
  static const json::RecordDef<TunnelResult>& json_def();
  bool operator==(const TunnelResult&) const = default;
};

// Kind "tunnel_send".
struct TunnelSendReq {
  std::uint64_t stream_id = 0;
  B64 data_b64;
  bool finish = false;
  static const json::RecordDef<TunnelSendReq>& json_def();
  bool operator==(const TunnelSendReq&) const = default;
};

// Kind "tunnel_recv".
struct TunnelRecvReq {
  std::uint64_t stream_id = 0;
  static const json::RecordDef<TunnelRecvReq>& json_def();
  bool operator==(const TunnelRecvReq&) const = default;
};

// Kind "tunnel_recv_result".
struct TunnelRecvResult {
  B64 data_b64;  // empty text when nothing arrived
  bool finished = false;
  static const json::RecordDef<TunnelRecvResult>& json_def();
  bool operator==(const TunnelRecvResult&) const = default;
};

// Kind "tunnel_clear".
struct TunnelClearReq {
  std::string owner;
  std::string shell_id;
  static const json::RecordDef<TunnelClearReq>& json_def();
  bool operator==(const TunnelClearReq&) const = default;
};

// The ensure caller's failure when the connection ends without a reply.
inline constexpr std::string_view tunnel_ensure_empty_reply = "tunnel ensure: empty reply";

}  // namespace qel::wire::msg
