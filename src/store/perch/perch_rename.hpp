// Giving an endpoint a new id on disk: its perch, and the nested perches named after
// it (its psyche and its workers), move to the new names with their records' ids.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel::store::perch {

// What the rename refuses with, or how it failed; shown as "<fixed part><name>".
struct PerchRenameError {
  enum class Kind { NoPerch, AlreadyExists, Live, RenameIo } kind;
  std::string text;
  std::string display() const;
  bool operator==(const PerchRenameError&) const = default;
};

struct PerchRenameOutcome {
  enum class Kind { NotFound, AlreadyExists, Live, Failed, Done } kind;
  // The old id, the new id, the live name or the error text; empty for Done.
  std::string text;
  // Done: the new id, then the new names of the nested perches moved, in order.
  std::vector<std::string> moved;
  // The error form of every case but Done.
  std::optional<PerchRenameError> error() const;
  bool operator==(const PerchRenameOutcome&) const = default;
};

struct NestedMatch {
  std::filesystem::path path;
  std::string suffix;  // from the "-" after the old name to the end
  bool operator==(const NestedMatch&) const = default;
};

// The entry when its name is longer than `old_name`, begins with it byte for byte and
// has "-" right after it.
std::optional<NestedMatch> nested_suffix(std::string_view old_name, const std::filesystem::path& entry);
// The directories (links followed) of perch/nested that match, sorted by suffix bytes.
std::vector<NestedMatch> list_nested_family(const std::filesystem::path& perch, std::string_view id);
// Sets info.json's id under its lock; a perch without a readable record is left alone.
std::optional<std::string> rename_info_id(const std::filesystem::path& perch, std::string_view new_id);

PerchRenameOutcome rename_endpoint(const std::filesystem::path& base, std::string_view old_id,
                                   std::string_view new_id);

}  // namespace qel::store::perch
