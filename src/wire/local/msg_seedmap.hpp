// Seed pipe records of the seed map: a harness session's identity left under the
// harness process's id by one short-lived process and taken back by a later one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "proto/json.hpp"
#include "wire/codec/codec_util.hpp"
#include "wire/local/envelope.hpp"

namespace qel::wire::msg {

namespace json = proto::json;

struct Seed {
  static constexpr std::string_view kind = "seed_put";
  std::uint32_t parent_pid = 0;
  std::string session_id;
  std::optional<std::string> cwd;  // forward slashes; none when unreadable
  std::string created;             // whole seconds since the Unix epoch, decimal
  static const json::RecordDef<Seed>& json_def();
  bool operator==(const Seed&) const = default;
};

struct TakeReq {
  static constexpr std::string_view kind = "seed_take";
  std::uint32_t parent_pid = 0;
  static const json::RecordDef<TakeReq>& json_def();
  bool operator==(const TakeReq&) const = default;
};

struct SeedResult {
  static constexpr std::string_view kind = "seed_result";
  std::optional<Seed> seed;
  static const json::RecordDef<SeedResult>& json_def();
  bool operator==(const SeedResult&) const = default;
};

// Liveness probe and its answer.
struct PingReq : Bare {
  static constexpr std::string_view kind = "ping";
};
struct Pong : Bare {
  static constexpr std::string_view kind = "pong";
};

// Asks the seed pipe to stop accepting, and its acknowledgement.
struct StopReq : Bare {
  static constexpr std::string_view kind = "stop";
};
struct Stopping : Bare {
  static constexpr std::string_view kind = "stopping";
};

}  // namespace qel::wire::msg
