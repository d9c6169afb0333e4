// The picker's in-place actions that write or remove files: the launcher shortcut (a
// shell script running `qel go <id>`) and the purge of an offline endpoint.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "cli/home.hpp"
#include "cli/picker/picker_actions.hpp"
#include "cli/picker/shortcut_file.hpp"
#include "store/perch/perch.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace qel::cli::picker {
namespace {

namespace fs = std::filesystem;
using qel::test::slurp;
using K = ShortcutOutcome::Kind;

TEST(PickerShortcut, WritesRewritesAndNeverTouchesAStrangersFile) {
  qel::test::TempDir dir("qel-shortcut");
  const fs::path file = dir.path() / "qel-alpha.sh";

  auto made = write_endpoint_shortcut(dir.path(), "qel", "alpha");
  EXPECT_EQ(made.kind, K::Created);
  EXPECT_EQ(made.path, file);
  const std::string body = slurp(file);
  EXPECT_TRUE(body.starts_with("#!/bin/sh\n# " + std::string(kShortcutMarker) + "\n")) << body;
  EXPECT_TRUE(body.ends_with("\nexec qel go alpha \"$@\"\n")) << body;
  struct ::stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(write_endpoint_shortcut(dir.path(), "qel", "alpha").kind, K::Updated);

  // A launcher from before `go`: upgraded once, then merely updated.
  std::ofstream(file) << "@echo off\r\nREM " << kShortcutMarkerOld << "\r\nqel rc alpha\r\n";
  EXPECT_EQ(write_endpoint_shortcut(dir.path(), "qel", "alpha").kind, K::Upgraded);
  EXPECT_NE(slurp(file).find("exec qel go alpha"), std::string::npos);
  EXPECT_EQ(write_endpoint_shortcut(dir.path(), "qel", "alpha").kind, K::Updated);

  // Someone else's file, a marker below the third line, an empty file: refused, untouched.
  for (std::string stranger : {std::string("echo mine\n"), "a\nb\nc\n# " + std::string(kShortcutMarker) + "\n",
                               std::string()}) {
    std::ofstream(file, std::ios::trunc) << stranger;
    EXPECT_EQ(write_endpoint_shortcut(dir.path(), "qel", "alpha").kind, K::Refused) << stranger;
    EXPECT_EQ(slurp(file), stranger);
  }
  // A link is refused too: whatever it points at is not written through it.
  const fs::path target = dir.path() / "elsewhere";
  std::ofstream(target) << "# " << kShortcutMarker << "\n";
  fs::create_symlink(target, dir.path() / "qel-beta.sh");
  EXPECT_EQ(write_endpoint_shortcut(dir.path(), "qel", "beta").kind, K::Refused);
  EXPECT_EQ(slurp(target), "# " + std::string(kShortcutMarker) + "\n");

  EXPECT_EQ(write_endpoint_shortcut(dir.path() / "missing", "qel", "alpha").kind, K::WriteFailed);
}

TEST(PickerShortcut, PlainIdsStayBareOthersAreQuotedForTheShell) {
  EXPECT_EQ(quote_shortcut_id("web-2.a:b_c"), "web-2.a:b_c");
  EXPECT_EQ(quote_shortcut_id("\xe3\x82\xab"), "'\xe3\x82\xab'");
  EXPECT_EQ(quote_shortcut_id("it's"), "'it'\\''s'");
  EXPECT_EQ(quote_shortcut_id("$(rm -rf ~)"), "'$(rm -rf ~)'");
}

TEST(PickerActions, PurgeRemovesAnOfflineRowAndRefusesAnOnlineOne) {
  qel::cli::testing::TempHome home;
  home.perch("gone", ",\"status\":\"offline\"");
  home.perch("busy", ",\"status\":\"online\"");
  PickerRow gone, busy;
  gone.id = "gone";
  busy.id = "busy";
  auto m = PickerModel::make("", {}, {gone, busy}, std::nullopt, std::nullopt, {});
  m.mode = PickerMode::ConfirmPurge;
  run_purge(m, action::Purge{"gone"});
  EXPECT_EQ(m.flash, "PURGED:gone");
  EXPECT_EQ(m.mode, PickerMode::Browse);
  EXPECT_FALSE(fs::exists(store::perch::endpoint_dir("gone")));
  ASSERT_EQ(m.rows.size(), 1u);
  EXPECT_EQ(m.rows[0].id, "busy");

  run_purge(m, action::Purge{"busy"});
  EXPECT_EQ(m.flash, "! purge refused: endpoint is online");
  EXPECT_TRUE(fs::exists(store::perch::endpoint_dir("busy")));
  EXPECT_EQ(m.rows.size(), 1u);
}

}  // namespace
}  // namespace qel::cli::picker
