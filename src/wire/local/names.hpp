// Names of the broker records as they stand in read failures, the broker kinds that
// carry them, the exact key matchers they share and the variant matcher of the
// outcome of an attach subscription.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <expected>

#include "platform/result.hpp"
#include "proto/json.hpp"

namespace qel::wire::names {

// What a key matcher expects of a key that is neither a text nor a position; keys
// read from JSON are always texts, so no local record fails on it.
inline constexpr std::string_view field_identifier = "field identifier";
// What a variant matcher expects of a variant name that is neither a text nor a
// position.
inline constexpr std::string_view variant_identifier = "variant identifier";

enum class Direction : std::uint8_t { Request, Answer, Event };

struct BrokerRecord {
  std::string_view name;                 // "KillReq"
  std::vector<std::string_view> kinds;   // envelope kinds; empty for list elements
  Direction direction;
};

// Every broker record with its kinds: requests, answers, events, in table order.
const std::vector<BrokerRecord>& broker_records();

// "struct " followed by the record's name.
std::string record_name(std::string_view record);
// "struct KillReq with 1 element", "struct SpawnReq with 10 elements".
std::string record_length_text(std::string_view record, std::size_t fields);

// The record that a request kind is read into ("spawn-fresh" -> "SpawnReq").
std::optional<std::string_view> request_record_for_kind(std::string_view kind);

// The one struct variant among the broker records.
inline constexpr std::string_view busy_controlled_variant =
    "struct variant SubscribeOutcome::BusyControlled";
inline constexpr std::string_view busy_controlled_length_text =
    "struct variant SubscribeOutcome::BusyControlled with 1 element";

// Key matching: the position of the field that the key names, compared byte for
// byte with case, or none for a key that names no field ("other"). Never fails.
std::optional<std::size_t> match_key(std::span<const std::string_view> fields,
                                     std::string_view key);

// Field names, in declaration order, of the records with matchers of their own.
std::span<const std::string_view> spawn_req_keys();
std::span<const std::string_view> subscribe_req_keys();
std::span<const std::string_view> session_info_keys();
std::span<const std::string_view> net_stream_info_keys();
std::span<const std::string_view> seal_ceremony_open_event_keys();

// Field names, in declaration order (the order of the array forms), of four variants
// of the serving pipe's request (tag `op`) and result (tag `outcome`).
std::span<const std::string_view> serve_request_add_keys();        // `add`
std::span<const std::string_view> serve_request_scoped_keys();     // `add_scoped`, `attach`
std::span<const std::string_view> serve_result_lan_up_keys();      // `lan_up`

// The variants of the outcome of a `subscribe`, in order, and their spellings.
enum class SubscribeOutcomeTag : std::uint8_t { Controller, Viewer, BusyControlled, TookControl };
std::span<const std::string_view> subscribe_outcome_spellings();

// Reads the value of `role`: a spelling, or the variant's position 0-3 as an
// unsigned integer. Fails with "unknown variant", "invalid value: integer `4`,
// expected variant index 0 <= i < 4", or "invalid type: ..., expected variant
// identifier".
qel::Result<SubscribeOutcomeTag, proto::json::OffsetError> match_subscribe_outcome(
    const proto::json::Node& role);

}  // namespace qel::wire::names
