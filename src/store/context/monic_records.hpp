// A monic is a standing note an endpoint keeps about others; its triggers say when it
// applies. One document per monic in the context store; the older one-peer form is
// still read, and always comes back in the current form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "proto/json.hpp"
#include "store/util/store_enums.hpp"

namespace qel::proto::json {
template <class T>
struct RecordDef;
}

namespace qel::store {

struct Trigger {
  TriggerKind kind = TriggerKind::Sender;
  std::string pattern;
  bool regex = false;
  static const proto::json::RecordDef<Trigger>& json_def();
  // The `--triggers` value: one JSON array of triggers and nothing after it but white
  // space.
  static qel::Result<std::vector<Trigger>, proto::json::Error> read_list(std::string_view text);
  bool operator==(const Trigger&) const = default;
};

// One monic of a `--batch` input; input only, never written.
struct MonicSpecJson {
  std::string id;
  std::vector<Trigger> triggers;
  std::string text;
  static const proto::json::RecordDef<MonicSpecJson>& json_def();
  // Standard input of a batch: one JSON array of monic specs and nothing after it but
  // white space.
  static qel::Result<std::vector<MonicSpecJson>, proto::json::Error> read_list(std::string_view text);
  bool operator==(const MonicSpecJson&) const = default;
};

struct Monic {
  std::string id;
  std::vector<Trigger> triggers;
  std::string text;
  std::uint64_t set_ms = 0;
  MonicOrigin origin = MonicOrigin::Manual;
  static const proto::json::RecordDef<Monic>& json_def();
  bool operator==(const Monic&) const = default;
};

// Read, never written.
struct LegacyMonic {
  std::string peer;
  std::string text;
  std::uint64_t set_ms = 0;
  MonicOrigin origin = MonicOrigin::Manual;
  static const proto::json::RecordDef<LegacyMonic>& json_def();
  bool operator==(const LegacyMonic&) const = default;
};

qel::Result<Monic, proto::json::Error> parse_monic(std::string_view text);
qel::Result<LegacyMonic, proto::json::Error> parse_legacy_monic(std::string_view text);
// The current form, else the older one turned into it (one sender trigger on the
// peer); none when the document is neither.
std::optional<Monic> read_monic_document(std::string_view text);
// Pretty, followed by one line feed.
std::string monic_document(const Monic& m);
std::string to_compact(const std::vector<Monic>& monics);
std::string to_compact(const std::vector<Trigger>& triggers);

}  // namespace qel::store
