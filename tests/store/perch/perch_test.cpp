/*
 * Checks where the state home is found, how paths are laid out beneath it, and how the files at
 * those paths behave: activity and echo markers, perch listings and adapter web roots. The home
 * comes from environment variables read at each call, so tests that depend on it first set
 * QEL_HOME or create a TempHome. Functions that take their base directory as an argument are
 * tested with made-up paths such as "/v" where the disk does not matter. Tests of markers,
 * listings and links build real trees, since they turn on file types and on what is left
 * afterwards.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/fs/fs.hpp"
#include "store/perch/perch.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

using namespace qel::store;
namespace sfs = std::filesystem;
using qel::platform::IoKind;

namespace {

// Creates missing parent directories and truncates an existing file, so calling it again replaces
// the content.
void touch(const sfs::path& p, std::string_view text = "") {
  sfs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

namespace marked = qel::test::marked;

}  // namespace

TEST(StateHome, RungsInOrder) {
  struct Case {
    std::optional<std::string> qel_home, localappdata, xdg, home;
    std::string expected;  // "" means an error is expected
  };
  // QEL_HOME is used as it stands, even when relative; LOCALAPPDATA and XDG_DATA_HOME get
  // "qel-core" appended, and HOME gets ".local/share/qel-core". An empty value in one of the first
  // three falls through to the next, as does a QEL_HOME that is not UTF-8. An empty HOME still
  // counts as set and gives a relative path; only an unset one ends in the error.
  const Case cases[] = {
      {"/h", "/l", "/x", "/u", "/h"},
      {"", "/l", "/x", "/u", "/l/qel-core"},
      {"rel/home", std::nullopt, std::nullopt, "/u", "rel/home"},
      {std::nullopt, "", "/x", "/u", "/x/qel-core"},
      {std::nullopt, std::nullopt, "", "/u", "/u/.local/share/qel-core"},
      {std::string("/bad\xff"), std::nullopt, std::nullopt, "/u", "/u/.local/share/qel-core"},
      {std::nullopt, std::nullopt, std::nullopt, "", ".local/share/qel-core"},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, ""},
  };
  qel::test::EnvGuard env({"QEL_HOME", "LOCALAPPDATA", "XDG_DATA_HOME", "HOME"});
  for (const auto& c : cases) {
    env.set("QEL_HOME", c.qel_home);
    env.set("LOCALAPPDATA", c.localappdata);
    env.set("XDG_DATA_HOME", c.xdg);
    env.set("HOME", c.home);
    auto h = perch::try_home_dir();
    if (c.expected.empty()) {
      ASSERT_FALSE(h);
      EXPECT_EQ(h.error(), "QEL_HOME, LOCALAPPDATA or HOME must be set: NotPresent");
    } else {
      ASSERT_TRUE(h) << h.error();
      EXPECT_EQ(h->string(), c.expected);
    }
  }
  // The last case left all four variables unset, so HOME alone decides here. As the last rung it
  // has nothing to fall through to, and its bad bytes are reported instead of skipped.
  env.set("HOME", std::string("/bad\xff"));
  EXPECT_EQ(perch::try_home_dir().error(),
            "QEL_HOME, LOCALAPPDATA or HOME must be set: NotUnicode(\"/bad\\xff\")");
}

TEST(StateHomeDeathTest, NoHomeStopsTheProcessWith101) {
  // The threadsafe style runs the test binary afresh for the child process, instead of continuing
  // from a fork of this one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  qel::test::EnvGuard env({"QEL_HOME", "LOCALAPPDATA", "XDG_DATA_HOME", "HOME"});
  // All four must go: a HOME inherited from the shell would be enough to yield a directory, and
  // the process would not exit.
  for (auto n : {"QEL_HOME", "LOCALAPPDATA", "XDG_DATA_HOME", "HOME"}) env.set(n, std::nullopt);
  EXPECT_EXIT(perch::home_dir(), testing::ExitedWithCode(101),
              "QEL_HOME, LOCALAPPDATA or HOME must be set: NotPresent");
}

// The second value must show up without any reset, which a cached home would fail. The trailing
// slash of "/two/" disappears in the joined path but stays in home_dir() itself.
TEST(StateHome, IsReadAtEveryCall) {
  qel::test::EnvGuard env({"QEL_HOME"});
  env.set("QEL_HOME", std::string("/one"));
  EXPECT_EQ(perch::vunery_dir(), sfs::path("/one/vunery"));
  env.set("QEL_HOME", std::string("/two/"));
  EXPECT_EQ(perch::vunery_dir(), sfs::path("/two/vunery"));
  EXPECT_EQ(home_dir(), sfs::path("/two/"));
}

TEST(StateHome, OnlyADirectoryOrNothingYetCanHoldTheState) {
  qel::test::TempDir dir;
  touch(dir.path() / "file", "not a home");
  sfs::create_directories(dir.path() / "dir");
  sfs::create_symlink(dir.path() / "file", dir.path() / "link-to-file");
  sfs::create_symlink(dir.path() / "dir", dir.path() / "link-to-dir");
  const std::string fix = "; point QEL_HOME at a directory (it is created when missing)";
  struct Case {
    std::string home;
    std::optional<std::string> fault;
  };
  // Links are followed, so a link is judged by its target. A missing home is accepted at any depth
  // as long as no file stands in the way; "file/home" gets its own message because the obstacle is
  // a parent, not the home itself.
  const Case cases[] = {
      {"dir", std::nullopt},
      {"link-to-dir", std::nullopt},
      {"missing", std::nullopt},
      {"missing/deeper", std::nullopt},
      {"file", "QEL_HOME " + (dir.path() / "file").string() + " is not a directory" + fix},
      {"link-to-file", "QEL_HOME " + (dir.path() / "link-to-file").string() + " is not a directory" + fix},
      {"file/home", "QEL_HOME " + (dir.path() / "file/home").string() +
                        " has a file where a directory of its path should be" + fix},
  };
  qel::test::EnvGuard env({"QEL_HOME"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.home);
    env.set("QEL_HOME", (dir.path() / c.home).string());
    EXPECT_EQ(perch::home_fault(), c.fault);
  }
  EXPECT_FALSE(sfs::exists(dir.path() / "missing")) << "the check creates nothing";
}

TEST(StateHome, FixedPaths) {
  qel::test::EnvGuard env({"QEL_HOME"});
  env.set("QEL_HOME", std::string("/h"));
  // The paths are computed while this table is initialised, so QEL_HOME has to be set before it.
  // Functions ending in _in take the base from the caller and ignore the variable. Service names
  // are percent-escaped, whereas session keys turn ":", "\" and "/" into "_". shell_dir joins its
  // id directly under the given directory, so "alpha-psyche" is not nested there as it is for
  // more_done_path.
  const std::pair<sfs::path, std::string> table[] = {
      {perch::identity_dir(), "/h/identity"},
      {perch::trust_dir(), "/h/identity/trust"},
      {perch::vunery_dir(), "/h/vunery"},
      {perch::tracked_dir(), "/h/tracked"},
      {perch::adapters_dir(), "/h/adapters"},
      {perch::epoch_path(), "/h/identity/epoch"},
      {perch::notifs_db_path(), "/h/identity/notifs.db"},
      {perch::roster_path(), "/h/identity/roster.json"},
      {perch::subnet_store_path(), "/h/identity/subnet.json"},
      {perch::node_key_path(), "/h/identity/node.key"},
      {perch::visibility_path(), "/h/identity/visibility.json"},
      {perch::attachment_path(), "/h/identity/attachment.json"},
      {perch::psyche_ops_path(), "/h/identity/psyche-ops"},
      {perch::rotation_pending_path(), "/h/identity/rotation-pending.json"},
      {perch::seals_path(), "/h/identity/trust/seals.json"},
      {perch::engine_room_path(), "/h/identity/trust/engine-room.json"},
      {perch::enrollments_path(), "/h/identity/trust/enrollments.json"},
      {perch::seal_ceremony_gate_path(), "/h/identity/trust/seal-ceremony-gate.json"},
      {perch::engine_room_cwd_dir(), "/h/engineroom/cwd"},
      {perch::serve_snapshots_dir(), "/h/serve/snapshots"},
      {perch::serve_registry_path(), "/h/serve/registry"},
      {perch::serve_snapshots_dir_in("/b"), "/b/serve/snapshots"},
      {perch::serve_registry_path_in("/b"), "/b/serve/registry"},
      {perch::services_dir_for("web.app"), "/h/services/web%2Eapp"},
      {perch::services_dir_in("/b", "svc"), "/b/services/svc"},
      {perch::session_dir("C:\\a/b"), "/h/sessions/C__a_b"},
      {perch::info_json_path("alpha"), "/h/vunery/alpha/info.json"},
      {perch::spool_db_path("alpha-w3"), "/h/vunery/alpha/nested/alpha-w3/spool.db"},
      {perch::idle_marker_path("alpha"), "/h/vunery/alpha/.idle"},
      {perch::ready_marker_path("alpha", "x"), "/h/vunery/alpha/ready"},
      {perch::ready_marker_in("/d"), "/d/ready"},
      {perch::echo_edge_path("alpha"), "/h/vunery/alpha/.echo-edge"},
      {perch::more_done_path("alpha-psyche"), "/h/vunery/alpha/nested/alpha-psyche/.more-done"},
      {perch::shell_dir("/h/vunery", "alpha-psyche", "sh1"), "/h/vunery/alpha-psyche/shells/sh1"},
  };
  // Compared as strings, so that spelling counts as well as path equality.
  for (auto& [got, want] : table) EXPECT_EQ(got.string(), want);
}

TEST(EndpointDir, NestingRule) {
  struct Case {
    std::string name;
    std::optional<std::string> parent;
    std::string expected;
  };
  // A name nests when it ends in "-psyche" or in "-w" plus digits and has something before that
  // ending. Only the last ending is cut: "alpha-psyche-w2" goes under "alpha-psyche", which is
  // itself placed at the top level. An explicit parent replaces the derived one for a nesting name
  // but does not make a plain name such as "alpha" nest.
  const Case cases[] = {
      {"alpha", std::nullopt, "/v/alpha"},
      {"alpha-psyche", std::nullopt, "/v/alpha/nested/alpha-psyche"},
      {"alpha-w12", std::nullopt, "/v/alpha/nested/alpha-w12"},
      {"-psyche", std::nullopt, "/v/-psyche"},
      {"abc-psyche", std::nullopt, "/v/abc/nested/abc-psyche"},
      {"alpha-w", std::nullopt, "/v/alpha-w"},
      {"alpha-w1x", std::nullopt, "/v/alpha-w1x"},
      {"-w3", std::nullopt, "/v/-w3"},
      {"a-wb-w3", std::nullopt, "/v/a-wb/nested/a-wb-w3"},
      {"alpha-psyche-w2", std::nullopt, "/v/alpha-psyche/nested/alpha-psyche-w2"},
      {"alpha-w2", "beta", "/v/beta/nested/alpha-w2"},
      {"alpha", "beta", "/v/alpha"},
  };
  for (auto& c : cases) {
    // A view into the case's own string, which outlives the call.
    std::optional<std::string_view> parent;
    if (c.parent) parent = *c.parent;
    EXPECT_EQ(perch::endpoint_dir_in("/v", c.name, parent).string(), c.expected) << c.name;
  }
  // The two kinds differ on a bare suffix: "-psyche" gives an empty parent, "-w1" gives none.
  // endpoint_dir_in puts both at the top level, so callers of nesting_parent have to handle an
  // empty string as well as no value.
  EXPECT_EQ(perch::nesting_parent("-psyche", perch::NestKind::Psyche), "");
  EXPECT_EQ(perch::nesting_parent("x-psyche", perch::NestKind::Psyche), "x");
  EXPECT_EQ(perch::nesting_parent("psyche", perch::NestKind::Psyche), std::nullopt);
  EXPECT_EQ(perch::nesting_parent("a-w1", perch::NestKind::Worker), "a");
  EXPECT_EQ(perch::nesting_parent("a-w1", perch::NestKind::None), std::nullopt);
  EXPECT_EQ(perch::nesting_parent("-w1", perch::NestKind::Worker), std::nullopt);
  // The position is that of the dash before the final "w": in "a-wb-w3" the dash at 1 is passed
  // over and the one at 4 counts.
  EXPECT_EQ(perch::worker_suffix_pos("a-wb-w3"), 4u);
  EXPECT_EQ(perch::worker_suffix_pos("abc"), std::nullopt);
}

TEST(Sanitisers, SafeSegmentAndSessionKey) {
  // Bytes other than ASCII letters, digits, "-" and "_" become "%" and two uppercase hex digits,
  // so a two-byte letter yields two escapes. Windows device names would pass that rule, so their
  // first letter is escaped too, in either case: "aux" becomes "%61ux". Only whole names match,
  // which leaves COM10, CONSOLE and com0 alone.
  const std::pair<std::string, std::string> segs[] = {
      {"web.app", "web%2Eapp"}, {"aux", "%61ux"},         {"con", "%63on"},
      {"LPT1", "%4CPT1"},       {"COM10", "COM10"},       {"CONSOLE", "CONSOLE"},
      {"", ""},                 {"a b", "a%20b"},         {"\xc3\xa9", "%C3%A9"},
      {"Az09-_", "Az09-_"},     {"com0", "com0"},         {"nul", "%6Eul"},
  };
  for (auto& [in, out] : segs) EXPECT_EQ(perch::safe_segment(in), out) << in;
  EXPECT_EQ(perch::session_key("C:\\a/b"), "C__a_b");
  // Unlike safe_segment, session_key keeps characters outside ASCII.
  EXPECT_EQ(perch::session_key("\xe3\x81\x82:x"), "\xe3\x81\x82_x");
}

TEST(Markers, ActivityReadsWithTheStaleLabelRule) {
  qel::test::TempHome h;
  auto dir = h.path() / "p";
  sfs::create_directories(dir);
  struct Case {
    bool idle_marker;
    std::string activity;
    perch::Activity expected;
  };
  // The .idle marker alone decides idle or busy; the .activity file only supplies the time. With
  // the marker present, "busy 42" is a stale label and its time is dropped. Without it, the
  // unknown label "resting" still yields 5. Surrounding blanks and a plus sign are accepted, while
  // 18446744073709551616, one more than 64 bits can hold, yields no time.
  const Case cases[] = {
      {true, "busy 42", {true, std::nullopt}},
      {true, "idle 42", {true, 42}},
      {false, "resting 5", {false, 5}},
      {false, "idle", {false, std::nullopt}},
      {true, "idle", {true, std::nullopt}},
      {true, "idle soon", {true, std::nullopt}},
      {true, "  idle +7 \n", {true, 7}},
      {false, "busy 18446744073709551616", {false, std::nullopt}},
      {false, "busy \xff", {false, std::nullopt}},
  };
  for (auto& c : cases) {
    std::error_code ec;
    // The directory is shared by all cases, so a marker left by the previous one has to go first.
    sfs::remove(dir / ".idle", ec);
    if (c.idle_marker) touch(dir / ".idle");
    touch(dir / ".activity", c.activity);
    EXPECT_EQ(perch::read_activity(dir), c.expected) << c.activity;
    EXPECT_EQ(perch::activity_label(dir), c.idle_marker ? "idle" : "busy");
  }
  perch::write_activity(dir, true, 1234);
  EXPECT_EQ(marked::slurp(dir / ".activity"), "idle 1234");
  perch::write_activity(dir, false, 9);
  EXPECT_EQ(marked::slurp(dir / ".activity"), "busy 9");
  // A missing perch: the write is silently dropped.
  perch::write_activity(h.path() / "missing", true, 1);
  EXPECT_FALSE(sfs::exists(h.path() / "missing"));
  EXPECT_EQ(perch::read_activity(h.path() / "missing"), (perch::Activity{false, std::nullopt}));
}

TEST(Markers, BoundaryEchoFirstSetWinsAndTakeTrims) {
  qel::test::TempHome h;
  auto dir = perch::endpoint_dir("alpha");
  sfs::create_directories(dir);
  EXPECT_EQ(perch::take_boundary_echo(dir), std::nullopt);
  perch::set_boundary_echo(dir, " first ");
  perch::set_boundary_echo(dir, "second");
  // The text is stored exactly as given and trimmed only when taken; the second set did not
  // overwrite it.
  EXPECT_EQ(marked::slurp(dir / ".boundary-echo"), " first ");
  EXPECT_EQ(perch::take_boundary_echo_for("alpha", std::nullopt), "first");
  EXPECT_FALSE(sfs::exists(dir / ".boundary-echo"));
  // The take above removed the file, so this set succeeds. Blank text is used up by a take but
  // reported as nothing.
  perch::set_boundary_echo(dir, " \n\t");
  EXPECT_EQ(perch::take_boundary_echo(dir), std::nullopt);
  EXPECT_FALSE(sfs::exists(dir / ".boundary-echo"));
  // Not UTF-8: not taken, left in place.
  touch(dir / ".boundary-echo", "\xff");
  EXPECT_EQ(perch::take_boundary_echo(dir), std::nullopt);
  EXPECT_TRUE(sfs::exists(dir / ".boundary-echo"));
}

TEST(Listings, PerchesAreRealDirectoriesWithARegularInfoFile) {
  qel::test::TempHome h;
  auto v = perch::vunery_dir();
  // Created out of order, so that the expected lists also prove the sorting.
  touch(v / "zeta" / "info.json", "{}");
  touch(v / "alpha" / "info.json", "{}");
  touch(v / "alpha" / "nested" / "alpha-w2" / "info.json", "{}");
  touch(v / "alpha" / "nested" / "alpha-psyche" / "info.json", "{}");
  touch(v / "alpha" / "nested" / "alpha-w9" / "psyche-custody.json", "{}");
  sfs::create_directories(v / "alpha" / "nested" / "alpha-w5");
  sfs::create_directories(v / "beta" / "info.json");  // a directory, not a file
  touch(v / "gamma" / "nested" / "gamma-w1" / "info.json", "{}");  // no own record
  touch(v / "bad\xff" / "info.json", "{}");
  touch(v / "plainfile");
  sfs::create_directory_symlink(v / "alpha", v / "link");
  sfs::create_directory_symlink(v / "alpha" / "nested" / "alpha-w2", v / "alpha" / "nested" / "alpha-w7");

  auto names = perch::try_list_endpoint_names(v);
  ASSERT_TRUE(names);
  // Left out are beta, whose info.json is a directory, gamma, which has no record of its own, the
  // linked directory and the name that is not UTF-8.
  EXPECT_EQ(*names, (std::vector<std::string>{"alpha", "zeta"}));
  EXPECT_EQ(perch::list_endpoint_names(v), *names);

  std::vector<std::string> all;
  for (auto& p : perch::list_all_perch_dirs(v)) all.push_back(p.lexically_relative(v).string());
  // This listing returns paths, so the name that is not UTF-8 is kept. gamma-w1 appears although
  // gamma itself does not, while alpha-w9, holding only a custody file, and the bare alpha-w5 do
  // not count as perches.
  EXPECT_EQ(all, (std::vector<std::string>{"alpha", "alpha/nested/alpha-psyche", "alpha/nested/alpha-w2",
                                           "bad\xff", "gamma/nested/gamma-w1", "zeta"}));

  // The flag marks a directory listed for its psyche-custody.json without an info.json, as with
  // alpha-w9. The bare alpha-w5 and the link alpha-w7 are still left out.
  auto nested = perch::list_nested_perches(v, "alpha");
  std::vector<std::pair<std::string, bool>> got;
  for (auto& [p, custody] : nested) got.emplace_back(p.filename().string(), custody);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, bool>>{
                     {"alpha-psyche", false}, {"alpha-w2", false}, {"alpha-w9", true}}));

  // The try_ form tells a directory that cannot be listed (no value) from an empty one (an empty
  // list); the plain form returns an empty list for a missing directory.
  EXPECT_EQ(perch::try_list_endpoint_names(v / "missing"), std::nullopt);
  EXPECT_TRUE(perch::list_endpoint_names(v / "missing").empty());
  EXPECT_TRUE(perch::list_all_perch_dirs(v / "missing").empty());
  EXPECT_TRUE(perch::list_nested_perches(v, "zeta").empty());
  sfs::create_directories(h.path() / "empty");
  EXPECT_EQ(perch::try_list_endpoint_names(h.path() / "empty"), std::vector<std::string>{});
}

TEST(WebRoots, AdapterNameRule) {
  // Refused are empty and dot names, separators, blanks and control characters, including those
  // outside ASCII, and bytes that are not UTF-8. One literal is split because "b" is a hex digit
  // and would otherwise join the escape before it.
  for (std::string bad : {"", ".", "..", "a b", "a\tb", "a/b", "a:b", "a\\b", "a\xc2\xa0" "b",
                          "a\xe3\x80\x80", "\x7f", "a\xc2\x85", "\xff"}) {
    auto r = perch::adapter_web_root("/h", bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind, IoKind::InvalidInput);
    EXPECT_EQ(r.error().text, "adapter name must be a single safe path segment");
  }
  // Only "." and ".." are special among dot names, so "..." passes. The check looks at the name
  // alone; "/h" need not exist.
  for (std::string good : {"claude", "codex-2", "a.b", "...", "\xe3\x81\x82\xe3\x81\x84", "_x"}) {
    auto r = perch::adapter_web_root("/h", good);
    ASSERT_TRUE(r) << good;
    EXPECT_EQ(*r, sfs::path("/h/adapters") / good / "web");
  }
}

TEST(WebRoots, ResolveRefusesRedirection) {
  qel::test::TempHome h;
  auto home = h.path();
  sfs::create_directories(home / "adapters" / "good" / "web");
  auto r = perch::resolve_adapter_web_root(home, "good");
  ASSERT_TRUE(r) << r.error().text;
  // The result is the canonical path, so it is compared with the canonical home.
  EXPECT_EQ(*r, sfs::canonical(home) / "adapters" / "good" / "web");

  // A web directory that links elsewhere.
  sfs::create_directories(home / "elsewhere" / "web");
  sfs::create_directories(home / "adapters" / "evil");
  sfs::create_directory_symlink(home / "elsewhere" / "web", home / "adapters" / "evil" / "web");
  r = perch::resolve_adapter_web_root(home, "evil");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoKind::InvalidInput);
  // The message names the path as it was asked for, not the place the link leads to.
  EXPECT_EQ(r.error().text, "adapter web root is redirected outside its core-owned path: " +
                                (home / "adapters" / "evil" / "web").string());
  // An adapter directory that links elsewhere.
  sfs::create_directory_symlink(home / "elsewhere", home / "adapters" / "evil2");
  // elsewhere/web exists, so evil2/web does resolve to a directory; the refusal comes from the
  // link and not from a missing path.
  EXPECT_FALSE(perch::resolve_adapter_web_root(home, "evil2"));
  // A web root that is a file.
  touch(home / "adapters" / "filey" / "web");
  EXPECT_EQ(perch::resolve_adapter_web_root(home, "filey").error().kind, IoKind::InvalidInput);
  // Missing: the canonicalisation error.
  EXPECT_EQ(perch::resolve_adapter_web_root(home, "absent").error().kind, IoKind::NotFound);
  // The home reached through a link is fine: both sides are canonical.
  sfs::create_directory_symlink(home, home / "homelink");
  EXPECT_TRUE(perch::resolve_adapter_web_root(home / "homelink", "good"));
}

TEST(WebRoots, EnsureCreatesLevelByLevelAndRefusesLinks) {
  qel::test::TempHome h;
  // Neither "deep" nor "adapters" exists yet, so the call has to create the parents as well.
  auto adapters = h.path() / "deep" / "adapters";
  auto r = perch::ensure_adapter_web_root(adapters, "tool");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(*r, adapters / "tool" / "web");
  EXPECT_TRUE(sfs::is_directory(*r));
  // Again: existing levels are fine.
  EXPECT_TRUE(perch::ensure_adapter_web_root(adapters, "tool"));

  // The adapters directory itself links elsewhere: refused before the adapter's own
  // directory is made.
  sfs::create_directories(h.path() / "other");
  sfs::create_directory_symlink(h.path() / "other", h.path() / "linked-adapters");
  r = perch::ensure_adapter_web_root(h.path() / "linked-adapters", "tool");
  ASSERT_FALSE(r);
  // The message names the level that is a link, here the adapters directory, not the full web
  // path.
  EXPECT_EQ(r.error().text, "adapter web root is redirected outside its core-owned path: " +
                                (h.path() / "linked-adapters").string());
  EXPECT_FALSE(sfs::exists(h.path() / "other" / "tool"));

  EXPECT_EQ(perch::ensure_adapter_web_root("", "tool").error().text,
            "cannot make an empty path absolute");
  EXPECT_EQ(perch::ensure_adapter_web_root("/", "tool").error().text,
            "adapters directory needs a parent");
  EXPECT_EQ(perch::ensure_adapter_web_root(adapters, "..").error().text,
            "adapter name must be a single safe path segment");
  // A trailing separator names the same directory.
  EXPECT_EQ(*perch::ensure_adapter_web_root(adapters.string() + "/", "tool"), adapters / "tool" / "web");
}
