// The records of access.json (rules and posture modes) and grants.json (grant rows).
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "proto/json.hpp"
#include "store/util/store_enums.hpp"
#include "store/trust/trust_unions.hpp"

namespace qel::proto::json {
template <class T>
struct RecordDef;
}  // namespace qel::proto::json

namespace qel::store {

// A posture: a blanket mode and a mode per control surface.
struct Modes {
  std::optional<Mode> all;
  std::map<std::string, Mode> per_surface;  // ordered by the keys' bytes

  bool empty() const { return !all && per_surface.empty(); }
  // The per-surface mode: the exact key first, else the first key (in key order)
  // equal to `surface` with A-Z folded to a-z on both sides; unset otherwise.
  std::optional<Mode> mode_for(std::string_view surface) const;

  bool operator==(const Modes&) const = default;
  static const proto::json::RecordDef<Modes>& json_def();
};

struct AccessRule {
  Subject subject;
  std::vector<std::string> surfaces;  // empty: every surface
  RuleOrigin origin = RuleOrigin::Any;
  RuleProvenance provenance = RuleProvenance::Manual;
  RuleDecision decision = RuleDecision::Allow;

  bool operator==(const AccessRule&) const = default;
  static const proto::json::RecordDef<AccessRule>& json_def();
};

struct EndpointAcl {
  std::string endpoint;
  std::vector<AccessRule> rules;  // evaluation order
  Modes modes;

  bool operator==(const EndpointAcl&) const = default;
  static const proto::json::RecordDef<EndpointAcl>& json_def();
};

struct NodeAcl {
  std::vector<AccessRule> rules;
  Modes modes;

  bool empty() const { return rules.empty() && modes.empty(); }
  bool operator==(const NodeAcl&) const = default;
  static const proto::json::RecordDef<NodeAcl>& json_def();
};

struct CapturedSubnetModes {
  std::string subnet;
  Modes modes;

  bool operator==(const CapturedSubnetModes&) const = default;
  static const proto::json::RecordDef<CapturedSubnetModes>& json_def();
};

// The older form of an endpoint's access list: closed to all but `nodes`.
struct AccessEntry {
  std::string endpoint;
  std::vector<std::string> nodes;

  bool operator==(const AccessEntry&) const = default;
  static const proto::json::RecordDef<AccessEntry>& json_def();
};

// Why access.json could not be loaded.
struct AccessStoreError {
  std::string path;
  std::string cause;

  // "access store unreadable at {path}: {cause}"
  std::string text() const;
  bool operator==(const AccessStoreError&) const = default;
};

// The whole of access.json.
struct AccessStore {
  std::uint32_t version = 0;  // written as 2 whatever was read
  std::vector<EndpointAcl> endpoints;
  NodeAcl node;
  std::vector<CapturedSubnetModes> captured_subnets;
  std::vector<AccessEntry> entries;
  std::optional<bool> endpoints_can_grant_nodes;

  // Set only on the empty stand-in for a file that could not be read; such a store
  // must never be written. Not part of the JSON.
  std::optional<AccessStoreError> husk;

  bool operator==(const AccessStore&) const = default;
  static const proto::json::RecordDef<AccessStore>& json_def();
};

struct GrantRow {
  std::string capability;
  std::string agent;
  std::string node;
  std::optional<std::string> qualifier;  // none: the node-wide row

  bool operator==(const GrantRow&) const = default;
  static const proto::json::RecordDef<GrantRow>& json_def();
};

// The whole of grants.json.
struct GrantStore {
  std::vector<GrantRow> rows;

  // Appends the row unless grants::find_grant already finds it.
  void add(std::string_view capability, std::string_view agent, std::string_view node,
           const std::optional<std::string>& qualifier);
  // Removes every row equal to these; true when any was removed.
  bool revoke(std::string_view capability, std::string_view agent, std::string_view node,
              const std::optional<std::string>& qualifier);

  bool operator==(const GrantStore&) const = default;
  static const proto::json::RecordDef<GrantStore>& json_def();
};

// Whole-document helpers (both files are written pretty).
qel::Result<AccessStore, proto::json::Error> parse_access_store(std::string_view text);
std::string access_store_text(const AccessStore& s);
qel::Result<GrantStore, proto::json::Error> parse_grant_store(std::string_view text);
std::string grant_store_text(const GrantStore& s);

}  // namespace qel::store
