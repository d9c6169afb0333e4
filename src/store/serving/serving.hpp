// The serving registry (serve/registry under the state home): what the node serves
// over HTTP and under which names, the history of the names handed out, and the
// helpers around it (name allocation, attachment snapshots, entry URLs, the attachment
// lifetime text). Only the daemon's serve executor changes the file.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/io_error.hpp"
#include "platform/result.hpp"
#include "proto/served_entry.hpp"

namespace qel::proto::json {
template <class T>
struct RecordDef;
}  // namespace qel::proto::json

namespace qel::store::serving {

using Path = std::filesystem::path;
using platform::IoError;
using proto::ServedEntry;
using proto::ServedKind;
template <class T>
using IoResult = qel::Result<T, IoError>;

// Who holds an allocated served name.
struct NameOwner {
  std::string path;
  ServedKind kind = ServedKind::File;
  static const proto::json::RecordDef<NameOwner>& json_def();
  bool operator==(const NameOwner&) const = default;
};

struct ServingRegistry {
  std::uint32_t schema_version = 1;
  std::vector<ServedEntry> entries;                    // registration order
  std::map<std::string, std::uint64_t> next_suffix;    // base name -> next suffix to try
  std::map<std::string, NameOwner> name_owners;        // names handed out, kept while there is room
  static const proto::json::RecordDef<ServingRegistry>& json_def();
  bool operator==(const ServingRegistry&) const = default;
};

// The link a message carries for one attachment.
struct AttachmentRef {
  std::string name;
  std::string url;
  std::uint64_t bytes = 0;
  static const proto::json::RecordDef<AttachmentRef>& json_def();
  bool operator==(const AttachmentRef&) const = default;
};

// "a", "f", "m", "bin", "docs", "install", ASCII case ignored.
bool is_reserved_name(std::string_view name);

// A numbered name's base and number ("report~2.pdf": "report.pdf" and 2); none for a
// name that is not one.
std::optional<std::pair<std::string, std::uint64_t>> numbered_base(std::string_view name);

// Absolute and without a ".." component ("." and repeated separators are skipped).
bool acceptable_source(std::string_view path);
// Component by component.
bool same_path(std::string_view a, std::string_view b);

// A missing file is the empty registry. Parse and validation faults are InvalidData.
IoResult<ServingRegistry> read_registry_at(const Path& path);
// Validates, then replaces the file atomically (durable); nothing is written on a fault.
IoResult<void> save_registry(const ServingRegistry& reg, const Path& path);
// The same with the registry's text already made (registry_text), which is not made again.
IoResult<void> save_registry_text(const ServingRegistry& reg, const std::string& text, const Path& path);
// The first broken invariant, or none.
std::optional<IoError> validate_registry(const ServingRegistry& reg);
// The registry file's text (pretty, keys of both maps ascending).
std::string registry_text(const ServingRegistry& reg);

// First entry whose served name equals `key`, else whose id does.
std::optional<ServedEntry> remove_entry(ServingRegistry& reg, std::string_view key);
// Sets ttl and audience (none clears them) and origin when given; a copy of the entry.
std::optional<ServedEntry> update_entry(ServingRegistry& reg, std::string_view key,
                                        std::optional<std::uint64_t> ttl_ms,
                                        std::optional<std::string> audience,
                                        std::optional<std::string> origin);
// Removes and returns the entries whose lifetime has run out at `now_ms`.
std::vector<ServedEntry> prune_expired(ServingRegistry& reg, std::uint64_t now_ms);

// The served name for `base` and the base's counter after it.
IoResult<std::pair<std::string, std::uint64_t>> allocate_name(const ServingRegistry& reg, std::string_view base,
                                                              std::string_view path, ServedKind kind);
// An existing entry for the same path is returned unchanged.
IoResult<ServedEntry> register_source(ServingRegistry& reg, const Path& path,
                                      std::optional<std::string> wanted, std::optional<std::string> origin,
                                      std::uint64_t now_ms);
// Always a new entry.
IoResult<ServedEntry> register_attachment(ServingRegistry& reg, const Path& snapshot, std::string_view base,
                                          std::optional<std::string> origin, std::uint64_t ttl_ms,
                                          std::optional<std::string> audience, std::uint64_t now_ms);
// The adapter's web root (its own adapters/<adapter>/web directory) as a directory
// entry tied to the adapter, served under `short_name` (an alias) or the adapter's name;
// the adapter's existing entry for it is returned unchanged.
IoResult<ServedEntry> register_adapter_web(ServingRegistry& reg, const Path& web_root, std::string_view adapter,
                                           const std::optional<std::string>& short_name, std::uint64_t now_ms);
// Copies a regular file into serve/snapshots of `home` under a fresh UUID name: the
// copy's path and its size.
IoResult<std::pair<Path, std::uint64_t>> snapshot_attachment(const Path& home, const Path& file);

// Every byte but ASCII letters, digits and "-._~" as "%XX".
std::string escape_name(std::string_view text);
// "http://localhost:{port}/{label}": the label lower-cased (ASCII) and escaped.
std::string node_base_url(std::string_view label, std::uint16_t port);
// The base URL, then "/a/{adapter}/" for an adapter's root, else "/f/{name}" (a
// directory with a final "/").
std::string entry_url_path(std::string_view label, std::uint16_t port, const ServedEntry& entry);

// "30d", "5m", ...: milliseconds, or the refusal text.
qel::Result<std::uint64_t, std::string> parse_ttl(std::string_view text);
inline qel::Result<std::uint64_t, std::string> parse_ttl_ms(std::string_view text) { return parse_ttl(text); }

// A fresh random version 4 UUID, lower-case hyphenated.
std::string new_uuid();

// Texts of the refusals.
inline constexpr std::string_view kSchemaText = "unsupported serving registry schema";
inline constexpr std::string_view kCounterText = "invalid serving allocation counter";
inline constexpr std::string_view kHistoryText = "invalid historical served name or source";
inline constexpr std::string_view kNumberedText = "served-name history is missing its allocation counter";
inline constexpr std::string_view kAdapterRootText = "inconsistent adapter served root";
inline constexpr std::string_view kEntryText = "inconsistent serving registry entry";
inline constexpr std::string_view kSourcePathText = "served source must be an absolute, lexically normalized path";
inline constexpr std::string_view kNameText = "invalid served name";
inline constexpr std::string_view kSourceKindText = "served source must be a regular file or directory";
inline constexpr std::string_view kSnapshotPathText =
    "attachment snapshot must be an absolute, lexically normalized path";
inline constexpr std::string_view kSnapshotKindText = "attachment snapshot must be a regular file";
inline constexpr std::string_view kAttachmentKindText = "an attachment must be a regular file";
inline constexpr std::string_view kExhaustedText = "served-name suffix counter exhausted";

}  // namespace qel::store::serving
