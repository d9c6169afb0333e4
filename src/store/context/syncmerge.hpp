// Bringing a context branch fetched from another node into the local store. Every file
// carries a version vector in its header; the newer side wins, and versions that clash
// are kept side by side as conflict copies in the worktree's .conflicts, so that no
// side is ever lost. A plain fast-forward is used only when nothing local is newer and
// nothing clashes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/io_error.hpp"
#include "platform/result.hpp"
#include "store/context/contextstore.hpp"

namespace qel::store::syncmerge {

struct MergeOutcome {
  std::string branch;
  std::vector<std::string> updated;    // paths whose fetched version was taken
  std::vector<std::string> kept;       // local versions kept because they are newer
  std::vector<std::string> conflicts;  // clashes: each got a conflict copy of the fetched version
  std::optional<std::string> merge_commit;
  bool created = false;  // the branch was new here and starts at the fetched commit
  bool operator==(const MergeOutcome&) const = default;
};

// root/agents/<id> for "a-<id>", root/projects/<key> for "p-<key>"; none otherwise.
std::optional<contextstore::Path> context_dir_for_branch(const contextstore::Path& root, std::string_view branch);

// The conflict copy `copy` (a path under .conflicts) was taken from: the first of
// `paths` (ascending) whose flat form and a dot begin the copy's file name.
std::optional<std::string> find_conflict_base(std::string_view copy, const std::vector<std::string>& paths);

qel::Result<MergeOutcome, platform::IoError> merge_fetched(const contextstore::ContextStore& store,
                                                           std::string_view branch, std::string_view fetched);

// Copies of the texts that do not begin with ".conflicts".
std::vector<std::string> without_conflict_copies(const std::vector<std::string>& paths);

}  // namespace qel::store::syncmerge
