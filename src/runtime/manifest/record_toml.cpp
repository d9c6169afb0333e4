/*
 * Turns the registration record of an adapter into TOML text and back. Reading parses the text and
 * hands its root item to a field-by-field reader; writing checks first everything that could be
 * refused and then builds the lines, so a failure never yields partial text.
 */
#include "runtime/manifest/record_toml.hpp"

#include <limits>

#include "platform/result.hpp"
#include "runtime/manifest/manifest_doc.hpp"

namespace qel::runtime::manifest_doc {

toml_doc::ReadResult<registry::AdapterRecord> adapter_record_from_item(toml_doc::Item item) {
  return read_record<registry::AdapterRecord>(
      std::move(item), registry::adapter_record_keys,
      [](std::size_t i, Item x, registry::AdapterRecord& r) -> std::optional<ReadError> {
        // The index is the key's position in adapter_record_keys, so these cases must stay in step
        // with that list; a swapped pair would put values into the wrong fields.
        switch (i) {
          case 0: return into(r.name, read_string(std::move(x)));
          case 1: return into(r.kind, read_enum<manifest::AdapterKind>(std::move(x)));
          case 2: return into(r.mode, read_enum<registry::RecordMode>(std::move(x)));
          case 3: return into(r.source_dir, read_string(std::move(x)));
          case 4: return into(r.registered_at_ms, read_uint64(std::move(x)));
          case 5: return into(r.active, read_bool(std::move(x)));
        }
        return std::nullopt;
      });
}

toml_doc::ReadResult<registry::AdapterRecord> read_adapter_record(std::string_view text) {
  auto doc = toml_doc::parse(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  auto r = adapter_record_from_item(std::move(doc->root));
  // The item reader never sees the text, so the source is attached to its error here. The root was
  // moved out of the document above, but the text is a separate member and still intact.
  if (!r) r.error().source = std::move(doc->text);
  return r;
}

qel::Result<std::string, manifest_toml::WriteError> write_adapter_record(const registry::AdapterRecord& r) {
  using Err = std::unexpected<manifest_toml::WriteError>;
  // The limit is cast to unsigned so that both sides compare as unsigned: 9223372036854775807 is
  // written and 9223372036854775808 is refused.
  if (r.registered_at_ms > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return Err(manifest_toml::WriteError{"out-of-range value for u64 type"});
  }
  // A text that is not UTF-8 cannot be written as TOML; writing it anyway would
  // leave a record that no longer reads.
  auto name = toml_doc::basic_string(r.name);
  if (!name) return Err(manifest_toml::WriteError{"`name` is not valid UTF-8"});
  auto source_dir = toml_doc::basic_string(r.source_dir);
  if (!source_dir) return Err(manifest_toml::WriteError{"`source_dir` is not valid UTF-8"});
  std::string out;
  // The two free texts already carry their quotes from basic_string, while the enum names below
  // are fixed words and get quotes by hand.
  out += "name = " + *name + "\n";
  out += "kind = \"" + std::string(manifest::enum_name(r.kind)) + "\"\n";
  out += "mode = \"" + std::string(manifest::enum_name(r.mode)) +
         "\"\n";
  out += "source_dir = " + *source_dir + "\n";
  out += "registered_at_ms = " + std::to_string(r.registered_at_ms) + "\n";
  out += std::string("active = ") + (r.active ? "true" : "false") + "\n";
  return out;
}

}  // namespace qel::runtime::manifest_doc
