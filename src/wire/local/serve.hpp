// Serve control records of the seed pipe: one `ServeRequest` (frame kind
// "serve_request", tagged by "op") and one `ServeResult` back (frame kind
// "serve_result", tagged by "outcome"); the variant fields stand beside the tag.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/result.hpp"
#include "proto/json.hpp"
#include "proto/served_entry.hpp"

namespace qel::proto::json {
template <class T>
struct RecordDef;
}  // namespace qel::proto::json

namespace qel::wire::serve {

namespace json = proto::json;
using proto::ServedEntry;

namespace req {

struct Add {
  static constexpr std::string_view tag = "add";
  std::string path;
  std::optional<std::string> as_name;
  std::optional<std::string> origin;
  static const json::RecordDef<Add>& record_def();
  bool operator==(const Add&) const = default;
};
struct Attach {
  static constexpr std::string_view tag = "attach";
  std::string path;
  std::optional<std::string> as_name;
  std::optional<std::string> origin;
  std::uint64_t ttl_ms = 0;
  std::optional<std::string> audience;
  static const json::RecordDef<Attach>& record_def();
  bool operator==(const Attach&) const = default;
};
struct AddScoped {
  static constexpr std::string_view tag = "add_scoped";
  std::string path;
  std::optional<std::string> as_name;
  std::optional<std::string> origin;
  std::uint64_t ttl_ms = 0;
  std::string audience;
  static const json::RecordDef<AddScoped>& record_def();
  bool operator==(const AddScoped&) const = default;
};
struct Remove {
  static constexpr std::string_view tag = "remove";
  std::string name_or_id;
  static const json::RecordDef<Remove>& record_def();
  bool operator==(const Remove&) const = default;
};
// A listing travels in pages: `after` is the id of the last entry the reader holds
// (none: from the start).
struct List {
  static constexpr std::string_view tag = "list";
  std::optional<std::string> after;
  static const json::RecordDef<List>& record_def();
  bool operator==(const List&) const = default;
};
struct Reconcile {
  static constexpr std::string_view tag = "reconcile";
  static const json::RecordDef<Reconcile>& record_def();
  bool operator==(const Reconcile&) const = default;
};
struct DocsStatus {
  static constexpr std::string_view tag = "docs_status";
  static const json::RecordDef<DocsStatus>& record_def();
  bool operator==(const DocsStatus&) const = default;
};
struct LanBootstrap {
  static constexpr std::string_view tag = "lan_bootstrap";
  std::optional<std::uint16_t> port;
  static const json::RecordDef<LanBootstrap>& record_def();
  bool operator==(const LanBootstrap&) const = default;
};
struct LanStop {
  static constexpr std::string_view tag = "lan_stop";
  static const json::RecordDef<LanStop>& record_def();
  bool operator==(const LanStop&) const = default;
};
struct LanStatus {
  static constexpr std::string_view tag = "lan_status";
  static const json::RecordDef<LanStatus>& record_def();
  bool operator==(const LanStatus&) const = default;
};

}  // namespace req

struct ServeRequest {
  static constexpr std::string_view kind = "serve_request";
  using Variant = std::variant<req::Add, req::Attach, req::AddScoped, req::Remove, req::List, req::Reconcile,
                               req::DocsStatus, req::LanBootstrap, req::LanStop, req::LanStatus>;
  Variant v;
  std::string_view op() const;
  bool operator==(const ServeRequest&) const = default;
};

namespace res {

struct Entry {
  static constexpr std::string_view tag = "entry";
  ServedEntry entry;
  static const json::RecordDef<Entry>& record_def();
  bool operator==(const Entry&) const = default;
};
struct Attached {
  static constexpr std::string_view tag = "attached";
  ServedEntry entry;
  std::uint64_t bytes = 0;  // size of the snapshot copy
  static const json::RecordDef<Attached>& record_def();
  bool operator==(const Attached&) const = default;
};
struct Removed {
  static constexpr std::string_view tag = "removed";
  ServedEntry entry;  // as it was before removal
  static const json::RecordDef<Removed>& record_def();
  bool operator==(const Removed&) const = default;
};
struct Listed {
  static constexpr std::string_view tag = "listed";
  std::vector<ServedEntry> entries;
  bool more = false;  // further pages follow; a reply without it holds the whole rest
  static const json::RecordDef<Listed>& record_def();
  bool operator==(const Listed&) const = default;
};
struct Refused {
  static constexpr std::string_view tag = "refused";
  std::string error;
  static const json::RecordDef<Refused>& record_def();
  bool operator==(const Refused&) const = default;
};
struct DocsStatus {
  static constexpr std::string_view tag = "docs_status";
  std::optional<std::uint16_t> port;  // the bound docs port
  std::optional<std::string> unbound;  // without one: why, as the daemon's log said it
  static const json::RecordDef<DocsStatus>& record_def();
  bool operator==(const DocsStatus&) const = default;
};
struct LanUp {
  static constexpr std::string_view tag = "lan_up";
  std::string url;
  std::vector<std::pair<std::string, std::string>> shas;  // [platform triple, SHA-256 hex]
  std::uint16_t port = 0;
  bool already_up = false;
  std::optional<std::string> binder;
  static const json::RecordDef<LanUp>& record_def();
  bool operator==(const LanUp&) const = default;
};
struct LanStopped {
  static constexpr std::string_view tag = "lan_stopped";
  std::optional<std::string> code;
  static const json::RecordDef<LanStopped>& record_def();
  bool operator==(const LanStopped&) const = default;
};
struct LanRefused {
  static constexpr std::string_view tag = "lan_refused";
  std::string code;
  static const json::RecordDef<LanRefused>& record_def();
  bool operator==(const LanRefused&) const = default;
};

}  // namespace res

struct ServeResult {
  static constexpr std::string_view kind = "serve_result";
  using Variant = std::variant<res::Entry, res::Attached, res::Removed, res::Listed, res::Refused,
                               res::DocsStatus, res::LanUp, res::LanStopped, res::LanRefused>;
  Variant v;
  std::string_view outcome() const;
  bool operator==(const ServeResult&) const = default;
};

// What one page of a listing holds at most, in bytes of its entries' JSON: well under
// the local pipe's frame.
inline constexpr std::size_t kListPageBytes = 1u * 1024u * 1024u;
inline constexpr std::string_view kListMovedText =
    "SERVE_LIST_MOVED: the entry the listing had reached was removed meanwhile; list again";

// The page of `all` that follows `after`: entries while their JSON fits `page_bytes`
// (always at least one, so that a listing moves on), `more` when some are left. A
// cursor that names no entry is kListMovedText.
qel::Result<res::Listed, std::string> list_page(const std::vector<ServedEntry>& all,
                                                const std::optional<std::string>& after, std::size_t page_bytes);

inline ServeResult refused(std::string error) { return ServeResult{res::Refused{std::move(error)}}; }

// From a frame's payload (no positions in errors). The payload must be an object.
qel::Result<ServeRequest, json::Error> read_serve_request(const json::JsonValue& payload);
qel::Result<ServeResult, json::Error> read_serve_result(const json::JsonValue& payload);
// From JSON text (errors carry positions).
qel::Result<ServeRequest, json::Error> parse_serve_request(std::string_view text);
qel::Result<ServeResult, json::Error> parse_serve_result(std::string_view text);

// The tag first, then the fields; an absent optional as null.
json::JsonValue write_serve_request(const ServeRequest& r);
json::JsonValue write_serve_result(const ServeResult& r);

}  // namespace qel::wire::serve
