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

struct TunnelEnsureReq {
  static constexpr std::string_view kind = "tunnel_ensure";
  std::string owner;
  std::string shell_id;
  std::string token;
  static const json::RecordDef<TunnelEnsureReq>& json_def();
  bool operator==(const TunnelEnsureReq&) const = default;
};

// Exactly one of the two is written.
struct TunnelEnsured {
  static constexpr std::string_view kind = "tunnel_ensured";
  std::optional<StreamPair> streams;
  std::optional<std::string> error;  // "net disabled" without a network host
  static const json::RecordDef<TunnelEnsured>& json_def();
  bool operator==(const TunnelEnsured&) const = default;
};

struct TunnelResolveReq {
  static constexpr std::string_view kind = "tunnel_resolve";
  std::string owner;
  std::string shell_id;
  TunnelEnd end = TunnelEnd::Owner;
  std::string token;
  static const json::RecordDef<TunnelResolveReq>& json_def();
  bool operator==(const TunnelResolveReq&) const = default;
};

struct TunnelResult {
  static constexpr std::string_view kind = "tunnel_result";
  std::optional<std::uint64_t> stream_id;  // none: no tunnel, or another token
  static const json::RecordDef<TunnelResult>& json_def();
  bool operator==(const TunnelResult&) const = default;
};

struct TunnelSendReq {
  static constexpr std::string_view kind = "tunnel_send";
  std::uint64_t stream_id = 0;
  B64 data_b64;
  bool finish = false;
  static const json::RecordDef<TunnelSendReq>& json_def();
  bool operator==(const TunnelSendReq&) const = default;
};

struct TunnelRecvReq {
  static constexpr std::string_view kind = "tunnel_recv";
  std::uint64_t stream_id = 0;
  static const json::RecordDef<TunnelRecvReq>& json_def();
  bool operator==(const TunnelRecvReq&) const = default;
};

struct TunnelRecvResult {
  static constexpr std::string_view kind = "tunnel_recv_result";
  B64 data_b64;  // empty text when nothing arrived
  bool finished = false;
  static const json::RecordDef<TunnelRecvResult>& json_def();
  bool operator==(const TunnelRecvResult&) const = default;
};

struct TunnelClearReq {
  static constexpr std::string_view kind = "tunnel_clear";
  std::string owner;
  std::string shell_id;
  static const json::RecordDef<TunnelClearReq>& json_def();
  bool operator==(const TunnelClearReq&) const = default;
};

// The ensure caller's failure when the connection ends without a reply.
inline constexpr std::string_view tunnel_ensure_empty_reply = "tunnel ensure: empty reply";

}  // namespace qel::wire::msg
