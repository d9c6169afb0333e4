/*
 * Checks the lookups behind the project index: reading a project from a branch name, picking
 * context directories out of a path list, and finding memberships and records in maps the caller
 * passes in.
 */
#include <gtest/gtest.h>

#include "brain/pump/projindex_rules.hpp"

namespace {

namespace pi = qel::brain::projindex;

TEST(ProjectIndexRules, BranchesAndContextDirectories) {
  EXPECT_EQ(pi::project_branch("p-web"), (std::pair<std::string, std::string>{"web", "p-web"}));
  // A bare "p-" still parses, with an empty project name; the dash is required and the p must be
  // lower case.
  EXPECT_EQ(pi::project_branch("p-"), (std::pair<std::string, std::string>{"", "p-"}));
  EXPECT_FALSE(pi::project_branch("p"));
  EXPECT_FALSE(pi::project_branch("main"));
  EXPECT_FALSE(pi::project_branch("P-web"));

  // The file name must match exactly, duplicates collapse, the root-level file yields no
  // directory, and the result is sorted.
  EXPECT_EQ(pi::project_context_dir({"b/project-context.md", "a/x/project-context.md", "c/project-context.md.bak",
                                     "project-context.md", "b/project-context.md", "a/x/notes.md"}),
            (std::vector<std::string>{"a/x", "b"}));
}

TEST(ProjectIndexRules, MembershipAndRecordLookup) {
  const std::map<std::string, std::set<std::string>> sets = {{"k1", {"web", "api"}}};
  EXPECT_TRUE(pi::entry_in_project(sets, "k1", "api"));
  EXPECT_FALSE(pi::entry_in_project(sets, "k1", "ops"));
  EXPECT_FALSE(pi::entry_in_project(sets, "k2", "web"));

  const std::map<std::string, pi::KeyedRecord, std::less<>> table = {{"k1", {"t", true, "x"}}};
  EXPECT_EQ(pi::lookup_record(table, "k1"), (pi::KeyedRecord{"t", true, "x"}));
  EXPECT_FALSE(pi::lookup_record(table, "k9"));
}

}  // namespace
