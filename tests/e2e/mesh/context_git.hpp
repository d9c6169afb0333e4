// A node's context branches as its agents leave them: a file written and committed on
// a branch of the node's tracked store, and a branch's head.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "store/context/contextstore.hpp"
#include "store/context/syncmerge.hpp"
#include "store/git/git.hpp"
#include "support/files.hpp"

namespace qel::e2e {

inline store::contextstore::ContextStore store_of(const std::filesystem::path& home) {
  return store::contextstore::open_at(home / "tracked").value();
}

// Writes a file of a context branch ("a-<endpoint>" by default) on that node and
// commits it; the new head.
inline std::string commit_context(const std::filesystem::path& home, const std::string& endpoint, const std::string& file,
                           const std::string& text, std::string branch = {}) {
  const auto store = store_of(home);
  if (branch.empty()) branch = "a-" + endpoint;
  const auto wt = store::syncmerge::context_dir_for_branch(home / "tracked", branch).value();
  EXPECT_TRUE(store::git::ensure_worktree(store.seed, branch, wt));
  test::put(wt / file, text);
  EXPECT_TRUE(store::git::commit_paths(store.seed, wt, {}, "edit " + file));
  return store::git::branch_head(store.seed, branch).value().value_or("");
}

inline std::string head_of(const std::filesystem::path& home, const std::string& branch) {
  return store::git::branch_head(store_of(home).seed, branch).value().value_or("");
}

}  // namespace qel::e2e
