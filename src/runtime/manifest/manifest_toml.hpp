// The manifest on a TOML value tree: the readers that turn a tree into the model,
// and the writer that turns the model into a tree that reads back unchanged.
//
// The readers walk a table's entries in ascending byte order of the keys (the value
// tree's own order). A tree parsed straight from a manifest text can instead be
// read in the order of the text, with the acceptance rules of the file reader that
// do not depend on positions (ReadPath::Text): that is how manifest texts are
// loaded.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "runtime/manifest/manifest.hpp"
#include "runtime/toml/toml_tree.hpp"

namespace qel::runtime::manifest_toml {

// A refused value: the message and the keys from the outermost table down to the
// failing entry (array elements add nothing).
struct ReadError {
  std::string message;
  std::vector<std::string> path;

  // The message and a line feed; then, when the path is not empty, "in `a.b`" and a
  // line feed (keys joined verbatim with ".").
  std::string text() const;
  bool operator==(const ReadError&) const = default;
};

template <class T>
using ReadResult = qel::Result<T, ReadError>;

enum class ReadPath : std::uint8_t {
  // A tree built in memory (a written manifest with a profile laid over it).
  ValueTree,
  // A tree parsed from a manifest text: entries in the order of the text; an enum
  // value that is neither a string nor a table is refused with "wanted string or
  // table"; elements past a record's last field are ignored; raw values keep their
  // datetimes and take a datetime marker table by its first entry in text order.
  Text,
};

// The root reader: a table (keyed form), an array (positional form), anything else
// refused expecting "struct Manifest".
ReadResult<manifest::Manifest> read_manifest(toml_tree::Value root, ReadPath path = ReadPath::ValueTree);

// Record and collection readers of the tree, one per table of the manifest (also
// known as the deserialize_<record> readers; the enum readers below as the
// deserialize_<enum>_value readers).
ReadResult<manifest::Adapter> read_adapter(toml_tree::Value v, ReadPath path = ReadPath::ValueTree);
ReadResult<manifest::Session> read_session(toml_tree::Value v, ReadPath path = ReadPath::ValueTree);
ReadResult<manifest::SessionRole> read_session_role(toml_tree::Value v, ReadPath path = ReadPath::ValueTree);
ReadResult<manifest::EnvVar> read_env_var(toml_tree::Value v, ReadPath path = ReadPath::ValueTree);
ReadResult<manifest::Hook> read_hook(toml_tree::Value v, ReadPath path = ReadPath::ValueTree);
ReadResult<manifest::Hint> read_hint(toml_tree::Value v, ReadPath path = ReadPath::ValueTree);
ReadResult<std::map<std::string, manifest::EnvVar>> read_env(toml_tree::Value v,
                                                             ReadPath path = ReadPath::ValueTree);
ReadResult<std::map<std::string, manifest::Hook>> read_hooks(toml_tree::Value v,
                                                             ReadPath path = ReadPath::ValueTree);
ReadResult<std::vector<manifest::Hint>> read_hints(toml_tree::Value v, ReadPath path = ReadPath::ValueTree);
ReadResult<manifest::Identity> read_identity(toml_tree::Value v, ReadPath path = ReadPath::ValueTree);
ReadResult<manifest::History> read_history(toml_tree::Value v, ReadPath path = ReadPath::ValueTree);
ReadResult<manifest::Digest> read_digest(toml_tree::Value v, ReadPath path = ReadPath::ValueTree);
ReadResult<manifest::Inject> read_inject(toml_tree::Value v, ReadPath path = ReadPath::ValueTree);
ReadResult<manifest::Io> read_io(toml_tree::Value v, ReadPath path = ReadPath::ValueTree);
ReadResult<manifest::NowSignalSpec> read_now_signal_spec(toml_tree::Value v, ReadPath path = ReadPath::ValueTree);
ReadResult<manifest::IdleTranslationBinary> read_idle_translation_binary(toml_tree::Value v,
                                                                         ReadPath path = ReadPath::ValueTree);
ReadResult<manifest::Service> read_service(toml_tree::Value v, ReadPath path = ReadPath::ValueTree);
ReadResult<manifest::Update> read_update(toml_tree::Value v, ReadPath path = ReadPath::ValueTree);
ReadResult<manifest::UpdatePost> read_update_post(toml_tree::Value v, ReadPath path = ReadPath::ValueTree);
ReadResult<manifest::Shell> read_shell(toml_tree::Value v, ReadPath path = ReadPath::ValueTree);
ReadResult<manifest::ShellCapability> read_shell_capability(toml_tree::Value v,
                                                            ReadPath path = ReadPath::ValueTree);
ReadResult<std::map<std::string, manifest::ShellCapability>> read_capabilities(toml_tree::Value v,
                                                                               ReadPath path = ReadPath::ValueTree);
ReadResult<manifest::Sensory> read_sensory(toml_tree::Value v, ReadPath path = ReadPath::ValueTree);
ReadResult<manifest::Drive> read_drive(toml_tree::Value v, ReadPath path = ReadPath::ValueTree);
ReadResult<manifest::Tunnel> read_tunnel(toml_tree::Value v, ReadPath path = ReadPath::ValueTree);
ReadResult<std::map<std::string, manifest::RawValue>> read_profiles(toml_tree::Value v,
                                                                    ReadPath path = ReadPath::ValueTree);
ReadResult<manifest::RawTable> read_strings(toml_tree::Value v, ReadPath path = ReadPath::ValueTree);

// A free-standing copy of any value. A datetime becomes a string holding its text
// (ValueTree); a table whose first key is the datetime marker becomes that datetime.
ReadResult<manifest::RawValue> read_raw_value(toml_tree::Value v, ReadPath path = ReadPath::ValueTree);

// Enum readers: a string holding a variant name, or a table of exactly one entry
// named after the variant whose value is an empty table or an empty array.
template <class E>
ReadResult<E> read_enum(toml_tree::Value v, ReadPath path = ReadPath::ValueTree);

// The key under which a raw datetime travels through a tree.
inline constexpr std::string_view datetime_marker_key = "$__toml_private_datetime";

// ---------------------------------------------------------------------------------
// Writing.

struct WriteError {
  std::string text;
  bool operator==(const WriteError&) const = default;
};

template <class T>
using WriteResult = qel::Result<T, WriteError>;

// The manifest as a value tree. Keys are left out when their optional value is
// absent, their list or map is empty, or they hold one of the defaults that the
// readers restore; the only failure is an unsigned 64-bit value above 2^63-1
// ("u64 value was too large").
WriteResult<toml_tree::Table> write_manifest(const manifest::Manifest& m);

WriteResult<toml_tree::Table> write_adapter(const manifest::Adapter& r);
WriteResult<toml_tree::Table> write_session(const manifest::Session& r);
WriteResult<toml_tree::Table> write_session_role(const manifest::SessionRole& r);
WriteResult<toml_tree::Table> write_env_var(const manifest::EnvVar& r);
WriteResult<toml_tree::Table> write_hook(const manifest::Hook& r);
WriteResult<toml_tree::Table> write_history(const manifest::History& r);
WriteResult<toml_tree::Table> write_digest(const manifest::Digest& r);
WriteResult<toml_tree::Table> write_inject(const manifest::Inject& r);
WriteResult<toml_tree::Table> write_io(const manifest::Io& r);
WriteResult<toml_tree::Table> write_now_signal_spec(const manifest::NowSignalSpec& r);
WriteResult<toml_tree::Table> write_idle_translation_binary(const manifest::IdleTranslationBinary& r);
WriteResult<toml_tree::Table> write_service(const manifest::Service& r);
WriteResult<toml_tree::Table> write_identity(const manifest::Identity& r);
WriteResult<toml_tree::Table> write_update(const manifest::Update& r);
WriteResult<toml_tree::Table> write_update_post(const manifest::UpdatePost& r);
WriteResult<toml_tree::Table> write_shell(const manifest::Shell& r);
WriteResult<toml_tree::Table> write_surface_types(const std::vector<std::string>& types);  // Sensory, Drive
WriteResult<toml_tree::Table> write_tunnel(const manifest::Tunnel& r);
WriteResult<toml_tree::Table> write_shell_capability(const manifest::ShellCapability& r);
WriteResult<toml_tree::Table> write_hint(const manifest::Hint& r);

// A raw value copied into a tree: a datetime travels as a one-entry marker table
// that read_raw_value turns back into the datetime; a NaN loses its sign.
toml_tree::Value copy_raw_value(const manifest::RawValue& v);
toml_tree::Table copy_raw_table(const manifest::RawTable& t);

}  // namespace qel::runtime::manifest_toml
