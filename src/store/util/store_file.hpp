// How a store's whole-file record is read and when the file counts as damaged. A text
// that the record reader refuses is damage; so is a top-level object every member of
// which is foreign to the record: that is some other file, not an empty store, and a
// store written back over it would lose what it held. `{}` still reads as the empty
// record, and members unknown beside known ones stay accepted (a later version's); so
// does an object of only unknown members for a record whose file form ignores them.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "proto/json_codec.hpp"

namespace qel::store {

// Why `text` (already read by the record's reader) is not the record: "holds no member
// of struct {record} (found `a`, `b`)", or none. Only a top-level object is looked at.
std::optional<std::string> foreign_record_members(std::string_view text, std::span<const std::string_view> known,
                                                  std::string_view record);

// A record whose file form ignores unknown members and reads every absent one as empty
// says so with `static constexpr bool kUnknownMembersIgnored = true;`: for it an object
// of only foreign members is the empty record (a later version's file), not damage.
template <class T>
concept UnknownMembersIgnored = requires { requires T::kUnknownMembersIgnored; };

// The record reader, then the foreign-members check. The error has no position.
template <class T>
qel::Result<T, proto::json::Error> read_store_record(std::string_view text) {
  auto r = proto::json::parse_record<T>(text);
  if (!r) return r;
  if constexpr (UnknownMembersIgnored<T>) return r;
  const auto& def = T::json_def();
  if (def.object_only) return r;  // a flattened union's keys are not its fields' names
  const std::vector<std::string_view> names = def.names();
  if (auto foreign = foreign_record_members(text, names, def.name))
    return std::unexpected(proto::json::Error{std::move(*foreign), false, 0, 0});
  return r;
}

// "{what} unreadable at {path}: {cause}" when the file is there but cannot be read or
// does not read as T; none when it reads or is missing.
std::optional<std::string> store_file_damage(const std::filesystem::path& path, std::string_view what,
                                             std::optional<std::string> (*cause_of)(std::string_view text));
template <class T>
std::optional<std::string> record_file_damage(const std::filesystem::path& path, std::string_view what) {
  return store_file_damage(path, what, [](std::string_view text) -> std::optional<std::string> {
    if (auto r = read_store_record<T>(text); !r) return r.error().text();
    return std::nullopt;
  });
}

// The refusal of a write over a damaged store file.
inline std::string unwritten(std::string_view damage) { return std::string(damage) + " — nothing was written"; }

}  // namespace qel::store
