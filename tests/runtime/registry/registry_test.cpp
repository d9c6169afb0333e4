// The adapter registry on a temporary adapters root: records, both registration
// modes, spec resolution with shipped and local profiles, strings and their file
// pointers, soft deregistration and the tree copy.
#include "runtime/registry/registry.hpp"
#include "runtime/manifest/manifest_load.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/env.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace {

namespace reg = qel::runtime::registry;
namespace tt = qel::runtime::toml_tree;
namespace fs = std::filesystem;
using qel::test::slurp;
using Kind = reg::RegistryError::Kind;

// These tests run the adapter registry against real directories: a source tree with a manifest is
// registered under a temporary root, and later calls find it again only through what is on disk.
// Registration writes a record, plus a copy of the manifest in copy mode, while pointer mode goes
// on reading the source. Resolving a spec reads the record, then the manifest, then lays a shipped
// or local profile over it. Many tests edit or remove those files between calls to reach the fault
// paths, so the order of their steps matters.
std::string harness(const std::string& name, const std::string& extra = "") {
  return "[adapter]\nname = \"" + name +
         "\"\nkind = \"harness\"\nversion = \"1.2\"\nmin_qel_core_version = \"0.69\"\n"
         "[session.self]\ncommand = \"sh {adapter_dir}/run.sh {id}\"\n" +
         extra;
}

// The root is named but not created, so the first registration has to make it and listing has to
// cope with its absence. Sources sit outside the root, which lets a test change one without
// touching the other.
class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.made());
    root_ = dir_.path() / "home" / "adapters";
    src_ = dir_.path() / "src";
    fs::create_directories(src_);
  }

  // Writes the source only; registering is left to the test. Calling it again with the same name
  // overwrites the manifest.
  fs::path source(const std::string& name, const std::string& manifest) {
    auto d = src_ / name;
    fs::create_directories(d);
    std::ofstream(d / "manifest.toml") << manifest;
    return d;
  }

  qel::test::TempDir dir_{"qel-reg"};
  fs::path root_, src_;
};

TEST_F(Registry, EmptyRootListsNothingAndResolvesNothing) {
  EXPECT_TRUE(reg::list_records(root_).empty());
  EXPECT_TRUE(reg::load_all_adapters(root_).empty());
  // The adapter is looked up before the profile, so the error names x and says nothing of y.
  auto r = reg::resolve_adapter_spec(root_, "x:y");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "adapter not registered: x");
}

TEST_F(Registry, ModesFollowTheUpdateAvenue) {
  struct Case {
    const char* name;
    const char* update;
    reg::RecordMode mode;
  };
  // The update avenue alone picks the mode: none or file_pull copies the manifest in, while
  // delegated and gh_release record a pointer to the source.
  const Case cases[] = {
      {"plain", "", reg::RecordMode::Copy},
      {"filepull", "[update]\navenue = \"file_pull\"\nrepo = \"o/r\"\nsigning_key = \"k\"\n", reg::RecordMode::Copy},
      {"delegated", "[update]\navenue = \"delegated\"\ncommand = \"true\"\n", reg::RecordMode::Pointer},
      {"ghrel", "[update]\navenue = \"gh_release\"\nrepo = \"o/r\"\nsigning_key = \"k\"\n", reg::RecordMode::Pointer},
  };
  for (const auto& c : cases) {
    auto src = source(c.name, harness(c.name, c.update));
    auto a = reg::register_adapter(root_, src, 42);
    ASSERT_TRUE(a) << c.name << ": " << a.error().display();
    EXPECT_EQ(a->record.mode, c.mode) << c.name;
    EXPECT_EQ(a->record.source_dir, src.string());
    EXPECT_TRUE(fs::is_directory(root_ / c.name / "web")) << c.name;
    // Only copy mode leaves a manifest beside the record, though both modes get a web directory.
    EXPECT_EQ(fs::exists(root_ / c.name / "manifest.toml"), c.mode == reg::RecordMode::Copy) << c.name;
    auto back = reg::read_record(root_, c.name);
    ASSERT_TRUE(back) << c.name;
    // Comparing with the record read back proves that every compared field survives the trip
    // through record.toml.
    EXPECT_EQ(*back, a->record);
  }
  auto list = reg::list_records(root_);
  ASSERT_EQ(list.size(), 4u);
  // The list is ordered by name: plain was registered first and comes last.
  EXPECT_EQ(list[0].name, "delegated");
  EXPECT_EQ(list[3].name, "plain");
}

TEST_F(Registry, ARelativeSourceIsRecordedAbsolute) {
  source("rel", harness("rel"));
  qel::test::EnvGuard env;
  auto cwd = fs::current_path();
  fs::current_path(src_);
  auto a = reg::register_adapter(root_, "rel/", 1);
  // The working directory belongs to the whole process, so it is put back before the first ASSERT,
  // which could leave the test early.
  fs::current_path(cwd);
  ASSERT_TRUE(a) << a.error().display();
  // The trailing slash of "rel/" is gone as well, so the stored path equals the plain directory
  // path.
  EXPECT_EQ(a->record.source_dir, (src_ / "rel").string());
}

TEST_F(Registry, RefusedRegistrationsWriteNothing) {
  struct Case {
    const char* name;
    std::string manifest;
    std::string refusal;
  };
  // An empty refusal means the text is not compared in the common check. badptr is compared
  // separately because its message contains the temporary path, and for invalid only the failure
  // itself counts.
  const Case cases[] = {
      {"newer", "[adapter]\nname = \"newer\"\nversion = \"1\"\nmin_qel_core_version = \"0.70\"\n",
       "adapter 'newer' requires qel-core 0.70 or newer, but this machine runs qel-core 0.69.0. Update qel-core "
       "first (`qel update`), then retry."},
      {"badptr", harness("badptr", "[strings]\nintro = { file = \"missing.md\" }\n"), ""},
      {"climb", harness("climb", "[strings]\nintro = { file = \"../x.md\" }\n"),
       "invalid [strings] file pointer: pointer '../x.md' must be a relative path inside the strings/ dir (no "
       "absolute paths, no `..` traversal)"},
      {"invalid", "[adapter]\nname = \"invalid\"\n", ""},
  };
  for (const auto& c : cases) {
    auto src = source(c.name, c.manifest);
    auto a = reg::register_adapter(root_, src, 1);
    ASSERT_FALSE(a) << c.name;
    if (!c.refusal.empty()) {
      EXPECT_EQ(a.error().display(), c.refusal) << c.name;
    }
    if (std::string(c.name) == "badptr") {
      EXPECT_EQ(a.error().display(), "invalid [strings] file pointer: pointer 'missing.md' names a file that does "
                                     "not exist at " + (src / "strings" / "missing.md").string());
    }
    // Each refusal has to come before the adapter's directory is made, or a rejected adapter would
    // leave a half-written entry behind.
    EXPECT_FALSE(fs::exists(root_ / c.name)) << c.name;
  }
  // 0.69 against 0.69.0 passes: the missing component counts as 0.
  auto ok = reg::register_adapter(root_, source("same", harness("same")), 1);
  EXPECT_TRUE(ok) << ok.error().display();
}

// A manifest is read under the same bound as a state file: one past it is refused
// unread, at registration and when a pointer's manifest has grown since.
TEST_F(Registry, AManifestOverTheBoundIsRefusedUnread) {
  // The filler is a TOML comment, so the manifest stays valid and its size is the only ground for
  // refusal. The comment alone already exceeds the limit, whatever the manifest before it
  // measures.
  const std::string comment = "# " + std::string(qel::runtime::manifest::manifest_file_limit, 'x') + "\n";
  auto big = source("big", harness("big") + comment);
  auto a = reg::register_adapter(root_, big, 1);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().display(), "io: " + (big / "manifest.toml").string() +
                                     " is larger than 4 MiB, too large for an adapter manifest; not read");
  EXPECT_FALSE(fs::exists(root_ / "big"));

  // A delegated avenue gives pointer mode, so resolving reads the source's manifest afresh and
  // meets the growth. A copied manifest would not have changed.
  auto src = source("p", harness("p", "[update]\navenue = \"delegated\"\ncommand = \"true\"\n"));
  ASSERT_TRUE(reg::register_adapter(root_, src, 1));
  // Append mode keeps the valid manifest in front; the default mode would truncate it.
  std::ofstream(src / "manifest.toml", std::ios::app) << comment;
  auto p = reg::resolve_adapter_spec(root_, "p");
  ASSERT_FALSE(p);
  EXPECT_NE(p.error().display().find("too large for an adapter manifest; not read"), std::string::npos)
      << p.error().display();
}

TEST_F(Registry, RecordFaultsAndMissingManifests) {
  // p is a pointer and c a copy, so one test covers how each mode reports a lost manifest.
  auto src = source("p", harness("p", "[update]\navenue = \"delegated\"\ncommand = \"true\"\n"));
  ASSERT_TRUE(reg::register_adapter(root_, src, 1));
  ASSERT_TRUE(reg::register_adapter(root_, source("c", harness("c")), 1));

  // Pointer mode with its source gone.
  fs::remove_all(src);
  auto p = reg::resolve_adapter_spec(root_, "p");
  ASSERT_FALSE(p);
  // A pointer whose source is absent has its own error kind, because the manifest may still
  // arrive; a lost copy is reported as a plain io error.
  EXPECT_EQ(p.error().kind, Kind::PointerManifestMissing);
  EXPECT_NE(p.error().display().find("is registered as a pointer but its manifest is not present yet at " +
                                     src.string() + " \u2014 "),
            std::string::npos);
  // Copy mode with its copied manifest gone.
  fs::remove(root_ / "c" / "manifest.toml");
  auto c = reg::resolve_adapter_spec(root_, "c");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().display().rfind("io: ", 0), 0u) << c.error().display();

  // A record without `active`, or with an unknown mode, vanishes and is corrupt.
  for (const char* text : {"name = \"c\"\nkind = \"harness\"\nmode = \"copy\"\nsource_dir = \"/x\"\nregistered_at_ms = 1\n",
                           "name = \"c\"\nkind = \"harness\"\nmode = \"link\"\nsource_dir = \"/x\"\nregistered_at_ms = "
                           "1\nactive = true\n"}) {
    std::ofstream(root_ / "c" / "record.toml") << text;
    // The one record left is p's. Its source is gone, but listing reads records and not manifests.
    EXPECT_EQ(reg::list_records(root_).size(), 1u);
    auto r = reg::resolve_adapter_spec(root_, "c");
    ASSERT_FALSE(r);
    // Listing skips a bad record silently, while asking for it by name reports it as corrupt.
    EXPECT_EQ(r.error().display(), "corrupt adapter record: c");
  }
  // Unsafe names never reach the file system.
  EXPECT_EQ(reg::read_record(root_, "../c").error().kind, Kind::NotRegistered);
}

TEST_F(Registry, ProfilesResolveShippedFirstThenLocal) {
  // The quoted key puts a colon inside a shipped profile name, which the rule for local names
  // forbids.
  auto src = source("h", harness("h", "[profiles.fast]\nadapter = { version = \"9\" }\n"
                                      "[profiles.\"odd:name\"]\nadapter = { version = \"7\" }\n"));
  ASSERT_TRUE(reg::register_adapter(root_, src, 1));
  EXPECT_EQ(reg::resolve_adapter_spec(root_, "h:fast")->manifest.adapter.version, "9");
  // The spec splits at its first colon, giving adapter "h" and profile "odd:name". Shipped names
  // are looked up before the name rule applies, so this one resolves.
  EXPECT_EQ(reg::resolve_adapter_spec(root_, "h:odd:name")->manifest.adapter.version, "7");
  EXPECT_EQ(reg::resolve_adapter_spec(root_, "h")->manifest.adapter.version, "1.2");

  struct Case {
    const char* spec;
    std::string refusal;
  };
  // "h:" is not the same as "h": a colon with nothing after it asks for a profile with an empty
  // name. "h:a:b" matches no shipped profile, so it falls through to the local name rule and fails
  // there.
  const Case refusals[] = {
      {"h:", "invalid profile name '' (no ':', path separators, or whitespace)"},
      {"h:a:b", "invalid profile name 'a:b' (no ':', path separators, or whitespace)"},
      {"h:nowhere", "local profile not found: nowhere"},
  };
  for (const auto& c : refusals) {
    auto r = reg::resolve_adapter_spec(root_, c.spec);
    ASSERT_FALSE(r) << c.spec;
    EXPECT_EQ(r.error().display(), c.refusal) << c.spec;
  }

  // Local profiles: created through every check, shipped names guarded.
  ASSERT_TRUE(reg::create_local_profile(root_, "h", "mine", "[adapter]\nversion = \"3\"\n"));
  EXPECT_EQ(reg::resolve_adapter_spec(root_, "h:mine")->manifest.adapter.version, "3");
  // The text is stored as given, not as the merged manifest, so later changes to the base still
  // show through.
  EXPECT_EQ(slurp(root_ / "h" / "profiles" / "mine.toml"), "[adapter]\nversion = \"3\"\n");
  // The guard works on every editing path: creating, deleting and setting a string all refuse a
  // shipped name, each before the profile's file is touched.
  EXPECT_EQ(reg::create_local_profile(root_, "h", "fast", "").error().display(),
            "local profile 'fast' would shadow a shipped profile of the same name");
  EXPECT_EQ(reg::delete_local_profile(root_, "h", "fast").error().display(),
            "profile 'fast' is shipped (adapter-owned); only local profiles are editable");
  EXPECT_EQ(reg::set_string(root_, "h", "fast", "k", "v").error().display(),
            "profile 'fast' is shipped (adapter-owned); only local profiles are editable");
  // The overlay is parsed before it is written, so a broken one leaves no file.
  auto parse = reg::create_local_profile(root_, "h", "broken", "[[[");
  ASSERT_FALSE(parse);
  EXPECT_EQ(parse.error().display().rfind("manifest invalid: manifest parse error: ", 0), 0u);
  EXPECT_FALSE(fs::exists(root_ / "h" / "profiles" / "broken.toml"));

  // A local file beside a shipped profile of the same name loses to it.
  std::ofstream(root_ / "h" / "profiles" / "fast.toml") << "[adapter]\nversion = \"0\"\n";
  EXPECT_EQ(reg::resolve_adapter_spec(root_, "h:fast")->manifest.adapter.version, "9");

  // Listing keeps only exact lower-case ".toml" names.
  std::ofstream(root_ / "h" / "profiles" / "UP.TOML") << "";
  std::ofstream(root_ / "h" / "profiles" / "other.txt") << "";
  // "fast" is listed although the shipped profile hides it: listing reports the files present, not
  // which one would win. The names come back sorted.
  EXPECT_EQ(reg::list_local_profiles(root_, "h"), (std::vector<std::string>{"fast", "mine"}));

  ASSERT_TRUE(reg::delete_local_profile(root_, "h", "mine"));
  EXPECT_EQ(reg::delete_local_profile(root_, "h", "mine").error().display(), "local profile not found: mine");
}

TEST_F(Registry, ALocalProfileCannotLoosenAConsentFloor) {
  auto src = source("s", "[adapter]\nname = \"s\"\nkind = \"shell\"\nversion = \"1\"\nmin_qel_core_version = \"0.1\"\n"
                         "[shell]\nspawn = \"bash\"\nrequire_approval = \"always\"\n");
  ASSERT_TRUE(reg::register_adapter(root_, src, 1));
  // The floor is checked when the profile is created, not only when it is resolved. Going from
  // always to none would loosen it.
  auto r = reg::create_local_profile(root_, "s", "lax", "[shell]\nrequire_approval = \"none\"\n");
  ASSERT_FALSE(r);
  // The prefix appears twice because the registry puts its own in front of the manifest error's
  // text, which already starts with one.
  EXPECT_EQ(r.error().display(), "manifest invalid: manifest invalid: profile loosens a consent floor: "
                                 "require_approval None is laxer than parent Always (tighten-only)");
  EXPECT_FALSE(fs::exists(root_ / "s" / "profiles" / "lax.toml"));
}

// A local profile its readers could not take is refused as it is made, nothing kept.
TEST_F(Registry, ALocalProfilePastTheStateFileBoundIsRefusedWithNothingKept) {
  auto src = source("s", "[adapter]\nname = \"s\"\nkind = \"shell\"\nversion = \"1\"\nmin_qel_core_version = \"0.1\"\n"
                         "[shell]\nspawn = \"bash\"\n");
  ASSERT_TRUE(reg::register_adapter(root_, src, 1));
  // The filler is a comment again, so the overlay parses and changes nothing. Only its length, the
  // limit plus three characters, can be refused.
  auto r = reg::create_local_profile(root_, "s", "big", "# " + std::string(qel::platform::fs::state_file_limit, 'x') + "\n");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().display().find("past the 4 MiB its readers take — nothing was kept"), std::string::npos)
      << r.error().display();
  EXPECT_FALSE(fs::exists(root_ / "s" / "profiles" / "big.toml"));
}

TEST_F(Registry, StringsRenderPlaceholdersAndFollowPointers) {
  qel::test::EnvGuard env;
  // Sets the value that {node} renders to, so the expected text does not depend on the machine.
  env.set("COMPUTERNAME", "box7");
  // The four entries cover the shapes a string may take: plain text, a file pointer, a table with
  // mixed values, and a table that has "file" but is no pointer because of its second key.
  auto src = source("h", harness("h", "[strings]\ngreet = \"at {adapter_dir} as {adapter_name} on {node} {other}\"\n"
                                      "intro = { file = \"intro.md\" }\n"
                                      "nested = { a = \"{adapter_name}\", n = 3 }\n"
                                      "both = { file = \"x\", more = 1 }\n"));
  fs::create_directories(src / "strings");
  std::ofstream(src / "strings" / "intro.md") << "hello {adapter_name}";
  ASSERT_TRUE(reg::register_adapter(root_, src, 1));
  // Copy mode carried the strings tree along.
  EXPECT_EQ(slurp(root_ / "h" / "strings" / "intro.md"), "hello {adapter_name}");

  auto greet = reg::get_string(root_, "h", "greet");
  // The result has two layers: the outer one says whether the lookup worked, the inner one whether
  // the key is set. Both need checking before the value is read.
  ASSERT_TRUE(greet && *greet);
  // {adapter_dir} is the source directory even for a copied adapter, not the directory under the
  // root. The unknown {other} is left as written.
  EXPECT_EQ((*greet)->as_string(), "at " + src.string() + " as h on box7 {other}");
  // Placeholders are filled in after the file is read, so text behind a pointer is rendered too.
  EXPECT_EQ((*reg::get_string(root_, "h", "intro"))->as_string(), "hello h");
  auto nested = *reg::get_string(root_, "h", "nested");
  // Rendering goes down into tables and changes strings only; the number 3 passes through.
  EXPECT_EQ(*nested, tt::Value(tt::Table{{"a", "h"}, {"n", 3}}));
  EXPECT_TRUE((*reg::get_string(root_, "h", "both"))->is_table());  // not a pointer
  // An unset key is a success with no value, not an error.
  EXPECT_FALSE(*reg::get_string(root_, "h", "unset"));

  // Set through a local profile: the profile must exist first, then overrides.
  EXPECT_EQ(reg::set_string(root_, "h", "mine", "greet", "x").error().display(), "local profile not found: mine");
  // Empty text is a valid profile that overrides nothing, which gives set_string a file to edit.
  ASSERT_TRUE(reg::create_local_profile(root_, "h", "mine", ""));
  // The dotted key builds a nested table under the profile's [strings], creating "deep" on the
  // way. The value is rendered like a shipped one when it is fetched.
  ASSERT_TRUE(reg::set_string(root_, "h", "mine", "deep.key", "v {adapter_name}"));
  EXPECT_EQ((*reg::get_string(root_, "h:mine", "deep.key"))->as_string(), "v h");
  auto crossing = reg::set_string(root_, "h", "mine", "deep.key.more", "x");
  ASSERT_FALSE(crossing);
  // The path is relative to [strings], and the segment named is the string standing in the way:
  // "key" already holds text, so "more" cannot go beneath it.
  EXPECT_EQ(crossing.error().display(),
            "manifest invalid: manifest invalid: key path 'deep.key.more' traverses a non-table at 'key'");
  // Written directly to get past the checks of create_local_profile. set_string must then report
  // the file as corrupt instead of replacing the value.
  std::ofstream(root_ / "h" / "profiles" / "flat.toml") << "strings = \"no\"\n";
  EXPECT_EQ(reg::set_string(root_, "h", "flat", "a", "b").error().display(),
            "corrupt adapter record: profiles/flat: [strings] not a table");

  // A pointer of a local profile names a file beside the profile.
  std::ofstream(root_ / "h" / "profiles" / "own.toml") << "[strings]\nintro = { file = \"own.md\" }\n";
  std::ofstream(root_ / "h" / "profiles" / "own.md") << "own text";
  // The shipped manifest also has an "intro" pointer, into strings/. The profile's pointer wins
  // and is looked up in profiles/, so the base directory depends on where the pointer was
  // declared.
  EXPECT_EQ((*reg::get_string(root_, "h:own", "intro"))->as_string(), "own text");
  // A pointer into a missing file is none (after its STRINGS_FILE_SKIP line).
  fs::remove(root_ / "h" / "profiles" / "own.md");
  ::testing::internal::CaptureStderr();
  auto gone = reg::get_string(root_, "h:own", "intro");
  auto err = ::testing::internal::GetCapturedStderr();
  // A missing string file does not fail the call: the outer layer succeeds, the inner one is
  // empty, and the reason goes to stderr only.
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  EXPECT_EQ(err.rfind("STRINGS_FILE_SKIP: cannot read string file " + (root_ / "h" / "profiles" / "own.md").string(), 0),
            0u)
      << err;
}

TEST_F(Registry, StringsPointerPaths) {
  // This directory need not exist, since the check works on the path text. Path equality is
  // lexical too, so "./a.md" must come back with its dot kept, as /b/strings/./a.md.
  const fs::path base = "/b/strings";
  for (const char* ok : {"a.md", "./a.md", "d/./e.md"})
    EXPECT_EQ(*reg::strings_pointer_path(base, ok), base / ok) << ok;
  // Drive letters and backslashes are refused on every platform, so a manifest is judged alike
  // everywhere. "d/../../a" shows that a climb hidden behind a directory name is caught.
  for (const char* bad : {"", "../a", "d/../../a", "/etc/passwd", "\\root", "C:\\x", "c:x", "d\\..\\a"})
    EXPECT_FALSE(reg::strings_pointer_path(base, bad)) << bad;
}

TEST_F(Registry, ReRegistrationAndSoftDeregistration) {
  // file_pull gives copy mode, so the manifest overwritten further down is the copy under the root
  // and not the source.
  auto src = source("h", harness("h", "[update]\navenue = \"file_pull\"\nrepo = \"o/r\"\nsigning_key = \"k\"\nuninstall = \"rm -rf x\"\n"));
  ASSERT_TRUE(reg::register_adapter(root_, src, 1));
  ASSERT_TRUE(reg::create_local_profile(root_, "h", "keep", ""));
  auto un = reg::deactivate_adapter(root_, "h");
  ASSERT_TRUE(un);
  // Deactivating returns the uninstall command as text for the caller.
  EXPECT_EQ(*un, "rm -rf x");
  // The record stays on disk with active cleared, yet resolving answers as if the adapter had
  // never been registered.
  EXPECT_FALSE(reg::read_record(root_, "h")->active);
  EXPECT_EQ(reg::resolve_adapter_spec(root_, "h").error().display(), "adapter not registered: h");
  EXPECT_TRUE(reg::load_all_adapters(root_).empty());
  // Editing a deregistered adapter's profiles still works.
  EXPECT_TRUE(reg::create_local_profile(root_, "h", "later", ""));

  auto again = reg::register_adapter(root_, src, 5);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->record.active);
  // Registering again reactivates the record and takes the new time, 5 in place of 1, which is
  // what a freshest-first choice compares. Local profiles are left in place, including the one
  // made while inactive.
  EXPECT_EQ(again->record.registered_at_ms, 5u);
  EXPECT_EQ(reg::list_local_profiles(root_, "h"), (std::vector<std::string>{"keep", "later"}));

  // A manifest that no longer loads: deregistration still succeeds, with no template.
  std::ofstream(root_ / "h" / "manifest.toml") << "not toml [";
  auto un2 = reg::deactivate_adapter(root_, "h");
  ASSERT_TRUE(un2);
  // Success with an empty value: the command cannot be read from a broken manifest, and that must
  // not stop the deregistration.
  EXPECT_FALSE(*un2);
  EXPECT_EQ(reg::deactivate_adapter(root_, "nope").error().display(), "adapter not registered: nope");
}

TEST_F(Registry, TreeCopyStaysInsideBothTrees) {
  auto s = src_ / "tree";
  fs::create_directories(s / "sub" / "deeper");
  std::ofstream(s / "top.md") << "top";
  std::ofstream(s / "sub" / "deeper" / "x.md") << "x";
  // The link's target lies inside the source tree, so it counts as content. The copy is expected
  // to read "top" through it.
  fs::create_symlink(s / "top.md", s / "sub" / "inside-link");
  auto t = dir_.path() / "target";
  fs::create_directories(t);
  // This file has no counterpart in the source. The copy merges into the target and does not clear
  // it first, so it has to survive.
  std::ofstream(t / "kept.md") << "kept";
  // A link already in the target is replaced, never written through.
  auto outside = dir_.path() / "outside.md";
  std::ofstream(outside) << "outside";
  // The target's top.md points outside the tree. Opening it for writing would follow the link and
  // overwrite outside.md, so the link has to be removed before the file is written.
  fs::create_symlink(outside, t / "top.md");
  ASSERT_TRUE(reg::copy_dir_recursive(s, t));
  EXPECT_EQ(slurp(t / "top.md"), "top");
  EXPECT_FALSE(fs::is_symlink(t / "top.md"));
  // The checks on top.md alone would also pass if the text had gone elsewhere first; this one
  // proves that the link's old target was not changed.
  EXPECT_EQ(slurp(outside), "outside");
  EXPECT_EQ(slurp(t / "sub" / "deeper" / "x.md"), "x");
  EXPECT_EQ(slurp(t / "sub" / "inside-link"), "top");
  EXPECT_EQ(slurp(t / "kept.md"), "kept");

  // A link that leads out of the source tree is refused, its target unread.
  fs::create_symlink(outside, s / "sub" / "escape");
  // A fresh target keeps the earlier copy out of the result. The test promises nothing about files
  // copied before the refusal, only that the escaping entry itself is absent.
  auto r = reg::copy_dir_recursive(s, dir_.path() / "target2");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find("outside the source tree"), std::string::npos) << r.error().text;
  EXPECT_FALSE(fs::exists(dir_.path() / "target2" / "sub" / "escape"));
}

}  // namespace
