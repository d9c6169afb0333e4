// Removing a directory that other processes may still write into by its name (a
// shell's, an endpoint's perch): it is moved aside first, so that a file they add can
// no longer land in the tree being removed and leave the removal half done.
#pragma once

#include <filesystem>
#include <system_error>

namespace qel::store::perch {

// Moves a directory below its parent's .removing, so that nothing reaches it by its
// name and no listing sees it while it is removed, and says where it went: the
// directory itself when it could not be moved.
std::filesystem::path move_aside_for_removal(const std::filesystem::path& dir);
// The directory moved aside, then removed with all it holds.
std::error_code remove_aside(const std::filesystem::path& dir);

}  // namespace qel::store::perch
