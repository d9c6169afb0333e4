// Small helpers many callers share: a path containment test that ignores case and
// separator style, and whether a directory holds anything.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace qel::store {

// The path as text, "\" turned to "/", trailing slashes dropped, letter case kept.
std::string forward_slashes(const std::filesystem::path& p);
// The path as text, "\" turned to "/", trailing slashes dropped, lower-cased.
std::string normalize_slashes(const std::filesystem::path& p);
// P equals R or lies below it, by the normalised texts; never within an empty root.
bool path_is_within(const std::filesystem::path& p, const std::filesystem::path& root);
// False when the directory cannot be opened or is empty; true when it has a first
// entry, even one that cannot be read.
bool dir_has_entry(const std::filesystem::path& dir);

}  // namespace qel::store
