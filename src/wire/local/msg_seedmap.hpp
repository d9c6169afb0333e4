// Seed pipe records of the seed map: a harness session's identity left under the
// harness process's id by one short-lived process and taken back by a later one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "proto/json.hpp"
#include "wire/codec/codec_util.hpp"

namespace qel::wire::msg {

namespace json = proto::json;

// Kind "seed_put".
struct Seed {
  std::uint32_t parent_pid = 0;
  std::string session_id;
  std::optional<std::string> cwd;  // forward slashes; none when unreadable
  std::string created;             // whole seconds since the Unix epoch, decimal
  static const json::RecordDef<Seed>& json_def();
  bool operator==(const Seed&) const = default;
};

// Kind "seed_take".
struct TakeReq {
  std::uint32_t parent_pid = 0;
  static const json::RecordDef<TakeReq>& json_def();
  bool operator==(const TakeReq&) const = default;
};

// Kind "seed_result".
struct SeedResult {
  std::optional<Seed> seed;
  static const json::RecordDef<SeedResult>& json_def();
  bool operator==(const SeedResult&) const = default;
};

}  // namespace qel::wire::msg
