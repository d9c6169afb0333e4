// The internally tagged unions of the trust and context stores: the subject of an
// access rule, the scope of an invalidation, and the inbound reachability verdict
// with the record (inbound.json) that carries it flattened.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/result.hpp"
#include "proto/json.hpp"

namespace qel::store {

// Whom an access rule speaks about. Tag `kind`.
struct Subject {
  struct SenderEndpoint {  // "sender-endpoint"
    std::string id;
    bool operator==(const SenderEndpoint&) const = default;
  };
  struct Node {  // "node": a node id, 64 hexadecimal characters
    std::string node;
    bool operator==(const Node&) const = default;
  };
  struct SubnetWildcard {  // "subnet-wildcard"
    std::string subnet;
    bool operator==(const SubnetWildcard&) const = default;
  };
  using Value = std::variant<SenderEndpoint, Node, SubnetWildcard>;

  Value value;

  Subject() = default;
  template <class V>
    requires std::is_constructible_v<Value, V&&>
  Subject(V&& v) : value(std::forward<V>(v)) {}  // NOLINT: implicit by design

  std::string_view kind() const;  // the tag's spelling
  bool operator==(const Subject&) const = default;
};

// What one invalidation file covers. Tag `scope`.
struct InvalScope {
  struct Global {  // "global"
    bool operator==(const Global&) const = default;
  };
  struct Endpoint {  // "endpoint"
    std::string id;
    std::optional<std::string> cwd;
    bool operator==(const Endpoint&) const = default;
  };
  using Value = std::variant<Global, Endpoint>;

  Value value;

  InvalScope() = default;
  template <class V>
    requires std::is_constructible_v<Value, V&&>
  InvalScope(V&& v) : value(std::forward<V>(v)) {}  // NOLINT: implicit by design

  std::string_view scope() const;
  bool operator==(const InvalScope&) const = default;
};

// Whether the host firewall admits inbound peer traffic to the daemon. Tag `verdict`.
struct InboundVerdict {
  struct Ok {
    bool operator==(const Ok&) const = default;
  };
  struct Missing {
    std::string fix;
    bool operator==(const Missing&) const = default;
  };
  struct PathMismatch {
    std::string rule_path;
    std::string running_path;
    std::string fix;
    bool operator==(const PathMismatch&) const = default;
  };
  struct Blocked {
    std::string firewall;
    std::string fix;
    bool operator==(const Blocked&) const = default;
  };
  struct Unverified {
    std::string firewall;
    std::string check;
    bool operator==(const Unverified&) const = default;
  };
  struct Unknown {
    std::string reason = {};  // why no conclusion was reached; empty: none given
    bool operator==(const Unknown&) const = default;
  };
  using Value = std::variant<Ok, Missing, PathMismatch, Blocked, Unverified, Unknown>;

  Value value;

  InboundVerdict() : value(Unknown{}) {}
  template <class V>
    requires std::is_constructible_v<Value, V&&>
  InboundVerdict(V&& v) : value(std::forward<V>(v)) {}  // NOLINT: implicit by design

  std::string_view verdict() const;  // "ok", "missing", "path_mismatch", ...
  bool operator==(const InboundVerdict&) const = default;
};

// The whole of identity/inbound.json. Read from an object only.
struct InboundRecord {
  std::uint32_t binder_pid = 0;
  std::string binder_path;
  InboundVerdict verdict;  // flattened: its tag and fields stand beside the two above
  bool operator==(const InboundRecord&) const = default;
};

// Whole-document helpers for the two files that hold these unions on their own.
// inbound.json is written pretty, an invalidation file compact.
qel::Result<InboundRecord, proto::json::Error> parse_inbound_record(std::string_view text);
std::string inbound_record_text(const InboundRecord& r);
qel::Result<InvalScope, proto::json::Error> parse_inval_scope(std::string_view text);
std::string inval_scope_text(const InvalScope& s);

}  // namespace qel::store
