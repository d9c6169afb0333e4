// Digest pipe records, and the digest types as they travel: an endpoint's projected
// turns, a request for them, the snapshot answer and the updates of a subscription.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "proto/json.hpp"
#include "wire/codec/codec_util.hpp"

namespace qel::wire::msg {

namespace json = proto::json;

struct ToolUse {
  std::string name;
  std::string arg;
  static const json::RecordDef<ToolUse>& json_def();
  bool operator==(const ToolUse&) const = default;
};

// One entry of a turn: a single-key object naming the variant ("Agent",
// "ToolSprint", "Boundary", "Context") around the variant's fields.
struct DigestEntry {
  struct Agent {
    std::string text;
    std::optional<std::uint64_t> seq;
    std::optional<std::string> ts;
    static const json::RecordDef<Agent>& json_def();
    bool operator==(const Agent&) const = default;
  };
  struct ToolSprint {
    std::vector<ToolUse> tools;
    std::optional<std::uint64_t> seq;
    std::optional<std::string> ts;
    static const json::RecordDef<ToolSprint>& json_def();
    bool operator==(const ToolSprint&) const = default;
  };
  struct Boundary {
    std::string kind;
    std::optional<std::string> ts;  // written as null when absent
    static const json::RecordDef<Boundary>& json_def();
    bool operator==(const Boundary&) const = default;
  };
  struct Context {
    std::string kind;
    std::string body;
    std::optional<std::string> ts;  // written as null when absent
    static const json::RecordDef<Context>& json_def();
    bool operator==(const Context&) const = default;
  };

  std::variant<Agent, ToolSprint, Boundary, Context> v;
  bool operator==(const DigestEntry&) const = default;
};

struct Turn {
  std::optional<std::string> input;  // written as null when absent
  std::vector<DigestEntry> entries;
  std::optional<std::uint64_t> input_seq;
  bool partial = false;
  static const json::RecordDef<Turn>& json_def();
  bool operator==(const Turn&) const = default;
};

struct Digest {
  std::vector<Turn> turns;
  static const json::RecordDef<Digest>& json_def();
  bool operator==(const Digest&) const = default;
};

// A request's replacement for the adapter's digest settings; none keeps the
// adapter's value.
struct DigestOverride {
  std::optional<std::uint64_t> window_turns;
  std::optional<std::uint64_t> arg_truncation;
  std::optional<bool> sprint_collapse;
  static const json::RecordDef<DigestOverride>& json_def();
  bool operator==(const DigestOverride&) const = default;
};

struct DigestReq {
  static constexpr std::string_view kind = "digest_snapshot";
  std::string id;
  std::uint64_t from_version = 0;
  DigestOverride over;
  static const json::RecordDef<DigestReq>& json_def();
  bool operator==(const DigestReq&) const = default;
};

struct DigestSubscribeReq : DigestReq {
  static constexpr std::string_view kind = "digest_subscribe";
  using payload_record = DigestReq;
};

struct DigestReprojectReq : DigestReq {
  static constexpr std::string_view kind = "digest_reproject";
  using payload_record = DigestReq;
};

// `digest` is none when the endpoint never had one.
struct DigestResult {
  static constexpr std::string_view kind = "digest_result";
  std::optional<Digest> digest;
  std::uint64_t version = 0;
  static const json::RecordDef<DigestResult>& json_def();
  bool operator==(const DigestResult&) const = default;
};

// Keep the first `from` turns of the copy, then `turns`.
struct DigestUpdate {
  static constexpr std::string_view kind = "digest_delta";
  std::uint64_t version = 0;
  std::uint64_t from = 0;
  std::vector<Turn> turns;
  static const json::RecordDef<DigestUpdate>& json_def();
  bool operator==(const DigestUpdate&) const = default;
};

// The payload text of an "ok" digest-pull reply.
struct SnapshotPayload {
  Digest digest;
  std::uint64_t version = 0;
  static const json::RecordDef<SnapshotPayload>& json_def();
  bool operator==(const SnapshotPayload&) const = default;
};

}  // namespace qel::wire::msg
