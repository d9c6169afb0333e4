// The manifest on the layout-keeping document path: the readers that turn items of a
// parsed manifest.toml (and of the registry's small files) into the model.
//
// They accept the same keys, with the same required keys and the same values for
// missing keys, as the value-tree readers of manifest_toml.hpp. They differ in that
// a table is walked in the order of the text (so the first failing entry of the text
// is reported), every error carries a byte range of the text, a datetime reaches a
// reader as a one-entry table under the private datetime key, and surplus elements
// of a record given as an array are ignored.
//
// Every reader takes one item (consumed) and gives its result or one error; no
// partial result survives a failure. The other names of the same readers
// (`<type>_from_item`, `deserialize_<type>`, `read_pending_<kind>`) all map onto the
// functions below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/manifest/manifest.hpp"
#include "runtime/toml/toml_doc.hpp"
#include "runtime/toml/toml_tree.hpp"

namespace qel::runtime::manifest_doc {

using toml_doc::Item;
using toml_doc::ReadError;
template <class T>
using ReadResult = toml_doc::ReadResult<T>;

// ---------------------------------------------------------------------------------
// Plain values. Expected parts: "a string", "a boolean", "u64", "u32", "usize",
// "a sequence".

ReadResult<std::string> read_string(Item item);
ReadResult<bool> read_bool(Item item);
ReadResult<std::uint64_t> read_uint64(Item item);
ReadResult<std::uint32_t> read_uint32(Item item);
ReadResult<std::uint64_t> read_machine_word(Item item);
ReadResult<std::vector<std::string>> read_string_list(Item item);

// Accepts any item and reads nothing.
ReadResult<void> skip_value(Item item);

// A string holding a TOML datetime; any other item is refused expecting "string
// containing a datetime".
ReadResult<toml_tree::Datetime> read_datetime_text(Item item);

// A free-standing copy of any item: datetimes stay datetimes; a table whose first
// entry in the text is the private datetime key becomes the datetime it names.
ReadResult<manifest::RawValue> read_raw_value(Item item);

// ---------------------------------------------------------------------------------
// Enum values: a string naming the variant, or a table of exactly one entry named
// after the variant whose value is empty. `names` are the variant names in order.
ReadResult<std::size_t> read_enum_index(Item item, std::span<const std::string_view> names);

template <class E>
ReadResult<E> read_enum(Item item) {
  auto r = read_enum_index(std::move(item), manifest::EnumTraits<E>::names);
  if (!r) return std::unexpected(std::move(r.error()));
  return static_cast<E>(*r);
}

// ---------------------------------------------------------------------------------
// Records.

// Reads field `index` of the record from `value`; gives the refusal, if any.
using FieldReader = std::function<std::optional<ReadError>(std::size_t index, Item value)>;

// The three forms of a record: a table (keyed form, entries in the order of the
// text, unknown keys skipped, missing keys settled after the last entry), an array
// (positional form, surplus elements ignored) and a datetime (read as a table whose
// one key names no field). Anything else is refused expecting "struct <Type>".
std::optional<ReadError> read_fields(Item item, const manifest::RecordKeys& keys, const FieldReader& field);

template <class R, class F>
ReadResult<R> read_record(Item item, const manifest::RecordKeys& keys, F&& field) {
  R rec{};
  std::optional<ReadError> e =
      read_fields(std::move(item), keys, [&](std::size_t i, Item v) { return field(i, std::move(v), rec); });
  if (e) return std::unexpected(std::move(*e));
  return rec;
}

// Stores a result in a field, or hands back its refusal.
template <class T, class U>
std::optional<ReadError> into(T& dst, ReadResult<U>&& r) {
  if (!r) return std::move(r.error());
  dst = std::move(*r);
  return std::nullopt;
}

ReadResult<manifest::Adapter> read_adapter(Item item);
ReadResult<manifest::Session> read_session(Item item);
ReadResult<manifest::SessionRole> read_session_role(Item item);
ReadResult<manifest::EnvVar> read_env_var(Item item);
ReadResult<manifest::Hook> read_hook(Item item);
ReadResult<manifest::Hint> read_hint(Item item);
ReadResult<manifest::Identity> read_identity(Item item);
ReadResult<manifest::History> read_history(Item item);
ReadResult<manifest::Digest> read_digest(Item item);
ReadResult<manifest::Inject> read_inject(Item item);
ReadResult<manifest::Io> read_io(Item item);
ReadResult<manifest::NowSignalSpec> read_now_signal_spec(Item item);
ReadResult<manifest::IdleTranslationBinary> read_idle_translation_binary(Item item);
ReadResult<manifest::Service> read_service(Item item);
ReadResult<manifest::Update> read_update(Item item);
ReadResult<manifest::UpdatePost> read_update_post(Item item);
ReadResult<manifest::Shell> read_shell(Item item);
ReadResult<manifest::ShellCapability> read_shell_capability(Item item);
ReadResult<manifest::Sensory> read_sensory(Item item);
ReadResult<manifest::Drive> read_drive(Item item);
ReadResult<manifest::Tunnel> read_tunnel(Item item);

// ---------------------------------------------------------------------------------
// Maps (a table or an inline table; keys taken verbatim, held in byte order) and
// lists (an array or an array of tables, order kept).

ReadResult<std::map<std::string, manifest::Hook>> read_hooks(Item item);
ReadResult<std::map<std::string, manifest::EnvVar>> read_env(Item item);
ReadResult<std::map<std::string, manifest::ShellCapability>> read_capabilities(Item item);
ReadResult<std::map<std::string, manifest::RawValue>> read_profiles(Item item);
ReadResult<manifest::RawTable> read_strings(Item item);
ReadResult<std::map<std::string, std::string>> read_string_map(Item item);
ReadResult<std::vector<manifest::Hint>> read_hints(Item item);
ReadResult<std::vector<manifest::InjectMethod>> read_inject_methods(Item item);

// ---------------------------------------------------------------------------------
// The root.

// The whole manifest from the document's root item (16 top-level keys, only
// `adapter` required).
ReadResult<manifest::Manifest> read_manifest(Item root);

// Reads a parsed manifest.toml; a refusal comes back with the file's text attached,
// so that it shows with its line and column.
ReadResult<manifest::Manifest> read_manifest_document(toml_doc::Document doc);

// The text of a profile overlay as a value tree: every key and value of the root
// table, raw, nothing checked against the manifest's keys.
ReadResult<toml_tree::Table> read_profile_overlay(std::string_view text);

}  // namespace qel::runtime::manifest_doc
