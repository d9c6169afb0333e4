// Self-update from the release repository as a user meets it, with the repository
// played by a loopback HTTP server and the releases signed by a key the test makes
// and trusts: `update fetch` stages a signed set and its docs bundle, every refusal
// leaves the node as it was, the bare `update` applies and lands the docs, and
// `install` places the binary after its checks. qel runs from a copy of the built
// binary, since applying replaces the running executable.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "client/update/selfupdate.hpp"
#include "e2e/e2e_home.hpp"
#include "e2e/release_host.hpp"
#include "crypto/hashing.hpp"
#include "support/release_signer.hpp"

namespace qel::e2e {
namespace {

namespace su = client::selfupdate;
constexpr const char* kRepo = "Corvane/qel-cv-releases";
constexpr const char* kLinux = "x86_64-unknown-linux-gnu";
constexpr const char* kWindows = "x86_64-pc-windows-msvc";

int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

// Every file below `root`, relative, sorted; with its bytes.
std::map<std::string, std::string> files_under(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file()) out[it->path().lexically_relative(root).string()] = slurp(it->path());
  return out;
}

class UpdateFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(h_.made());
    key_.trust_in(h_.home);
    fs::create_directories(exe_.parent_path());
    fs::copy_file(QEL_BINARY, exe_);
  }
  void TearDown() override { h_.sweep(); }

  Ran qel(std::vector<std::string> args, std::map<std::string, std::string> extra = {}) {
    auto env = h_.env();
    env["QEL_GITHUB_ORIGIN"] = host_.origin();
    for (auto& [k, v] : extra) env[k] = v;
    auto o = qel_options(std::move(args), env, {"QEL_INSTALL_REPO", "QEL_INSTALL_NO_FIREWALL", "QEL_RELEASE_KEY_PRIMARY", "QEL_RELEASE_KEY_RECOVERY"});
    o.program = exe_.string();
    return run_child(o, {std::nullopt, true, true}, 120s);
  }

  // The release's assets: update-set.json (the envelope given, else the set signed with
  // the test key), its artifacts and docs bundle, at the latest release or a tag.
  void publish(const test::SetSpec& s, const std::optional<std::string>& tag = std::nullopt,
               const std::optional<std::string>& envelope_text = std::nullopt) {
    const std::string base = std::string("/") + kRepo + "/releases/" + (tag ? "download/" + *tag : "latest/download");
    host_.put(base + "/update-set.json", envelope_text ? *envelope_text : test::signed_set(s, key_));
    for (const auto& [_, art] : s.artifacts) host_.put(base + "/" + art.first, art.second);
    if (s.docs) host_.put(base + "/" + s.docs->first, s.docs->second);
  }

  // A gzip'd tar of `tree` (relative path -> bytes).
  std::string tarball(const std::map<std::string, std::string>& tree, const std::string& extra_flags = "") {
    const fs::path src = h_.root / ("tar-src-" + std::to_string(++tars_));
    for (const auto& [rel, bytes] : tree) test::put(src / rel, bytes);
    const fs::path out = h_.root / ("bundle-" + std::to_string(tars_) + ".tgz");
    EXPECT_EQ(sh("cd '" + src.string() + "' && tar -czPf '" + out.string() + "' " + extra_flags + " *"), 0);
    return slurp(out);
  }

  test::SetSpec linux_set(std::uint64_t version, std::string bytes = "new qel binary\n") {
    test::SetSpec s;
    s.version = version;
    s.artifacts[kLinux] = {"qel-linux", std::move(bytes)};
    return s;
  }

  TempHome h_{"qel-selfupd"};
  ReleaseHost host_;
  test::ReleaseSigner key_;
  fs::path exe_ = h_.root / "bin" / "qel";
  const fs::path releases_ = h_.home / "releases";
  int tars_ = 0;
};

TEST_F(UpdateFetch, FetchStagesTheSignedSetAndItsDocs) {
  test::SetSpec s = linux_set(2);
  s.artifacts[kWindows] = {"qel.exe", "windows binary\n"};
  s.docs = {{"docs.tar.gz", tarball({{"index.md", "# docs\n"}, {"guide/start.md", "start\n"}})}};
  publish(s);

  auto r = qel({"update", "fetch"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, std::string("UPDATE_STAGED:2 (set, 2 platforms, from ") + kRepo +
                       ") \u2014 run `qel update apply` to apply\n");
  // Artifacts in ascending platform order, then the docs bundle.
  EXPECT_EQ(r.err, std::string("Fetching update set from ") + kRepo +
                       "\u2026\n  fetching qel.exe (x86_64-pc-windows-msvc)\u2026\n"
                       "  fetching qel-linux (x86_64-unknown-linux-gnu)\u2026\n"
                       "  fetching docs.tar.gz (docs bundle)\u2026\n");
  EXPECT_EQ(slurp(releases_ / "artifacts" / (std::string(kLinux) + ".bin")), "new qel binary\n");
  EXPECT_EQ(slurp(releases_ / "artifacts" / (std::string(kWindows) + ".bin")), "windows binary\n");
  EXPECT_EQ(slurp(releases_ / "docs.tar.gz"), s.docs->second);
  EXPECT_NE(slurp(releases_ / "release.json").find(key_.sign_hex(test::set_metadata(s, key_.key_id))), std::string::npos);

  // The same counter again is already here; --apply would install it.
  auto again = qel({"update", "fetch"});
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.out, "Update (counter 2) is already downloaded. Run `qel update apply` to install it.\n");

  // A tag names its release's own download path.
  publish(linux_set(3, "tagged\n"), "v0.71.0");
  auto tagged = qel({"update", "fetch", "--tag", "v0.71.0"});
  EXPECT_EQ(tagged.code, 0) << tagged.err;
  EXPECT_EQ(slurp(releases_ / "artifacts" / (std::string(kLinux) + ".bin")), "tagged\n");
}

// Each refusal exits 1 with its text and leaves nothing staged.
TEST_F(UpdateFetch, RefusedFetchesChangeNothing) {
  const test::ReleaseSigner stranger("other-key");
  test::SetSpec beta = linux_set(2);
  beta.channel = "beta";
  test::SetSpec expired = linux_set(2);
  expired.expires_at_ms = 1000;
  test::SetSpec windows_only;
  windows_only.artifacts[kWindows] = {"qel.exe", "windows binary\n"};
  const std::string meta = test::set_metadata(linux_set(2), key_.key_id);

  struct Case {
    std::string what;
    test::SetSpec set;
    std::optional<std::string> envelope;
    std::optional<std::string> served_binary;  // what the host serves instead of the signed bytes
    std::string err_tail;
  };
  const std::vector<Case> cases = {
      {"a corrupt download", linux_set(2), std::nullopt, "torn binary",
       "UPDATE_FETCH_REJECTED: artifact digest mismatch: signed " + crypto::hashing::sha256_hex("new qel binary\n") + ", actual " +
           crypto::hashing::sha256_hex("torn binary") + "\n"},
      {"a bad signature", linux_set(2), test::ReleaseSigner::envelope_with(meta, key_.sign_hex(meta + " ")), std::nullopt,
       "UPDATE_FETCH_REJECTED: signature did not verify\n"},
      {"an untrusted key", linux_set(2), test::signed_set(linux_set(2), stranger), std::nullopt,
       "UPDATE_FETCH_REJECTED: unknown signing key id other-key\n"},
      {"another channel", beta, std::nullopt, std::nullopt,
       "UPDATE_FETCH_REJECTED: channel beta does not match pinned stable\n"},
      {"an expired release", expired, std::nullopt, std::nullopt, " > 1000)\n"},
      {"no binary for this platform", windows_only, std::nullopt, std::nullopt,
       "UPDATE_FETCH_REJECTED:NoArtifactForPlatform(x86_64-unknown-linux-gnu)\n"},
      {"a malformed update set", linux_set(2), "{\"metadata_json\": 3}", std::nullopt,
       "UPDATE_FETCH_FAIL: bad update-set.json: "},
  };
  for (const auto& c : cases) {
    publish(c.set, std::nullopt, c.envelope);
    if (c.served_binary)
      host_.put(std::string("/") + kRepo + "/releases/latest/download/qel-linux", *c.served_binary);
    auto r = qel({"update", "fetch"});
    EXPECT_EQ(r.code, 1) << c.what << "\n" << r.err;
    EXPECT_EQ(r.out, "") << c.what;
    if (c.err_tail.back() == '\n') {
      ASSERT_GE(r.err.size(), c.err_tail.size()) << c.what << "\n" << r.err;
      EXPECT_EQ(r.err.substr(r.err.size() - c.err_tail.size()), c.err_tail) << c.what << "\n" << r.err;
    } else {
      EXPECT_NE(r.err.find(c.err_tail), std::string::npos) << c.what << "\n" << r.err;
    }
    EXPECT_TRUE(files_under(releases_).empty()) << c.what;
  }

  host_.drop(std::string("/") + kRepo + "/releases/latest/download/update-set.json");
  auto missing = qel({"update", "fetch"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err, std::string("Fetching update set from ") + kRepo + "\u2026\nUPDATE_FETCH_FAIL: update-set.json from " +
                             kRepo +
                             ": HTTP 404 Not Found\n(no platform-safe update set at this release \u2014 it may predate "
                             "v0.3.2; use the installer for cross-version updates)\n");
  EXPECT_TRUE(files_under(releases_).empty());

  // A host that refuses the connection is a network failure, not an old release.
  auto refused = qel({"update", "fetch"}, {{"QEL_GITHUB_ORIGIN", "http://127.0.0.1:1"}});
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.err.find("UPDATE_FETCH_FAIL: update-set.json from "), std::string::npos) << refused.err;
  EXPECT_EQ(refused.err.find("predate"), std::string::npos) << refused.err;

  fs::remove(h_.home / "identity" / "release-keys.json");
  auto keyless = qel({"update", "fetch"});
  EXPECT_EQ(keyless.code, 1);
  // Names the file the key goes in and what to do, on one line.
  const std::string keys_path = (h_.home / "identity" / "release-keys.json").string();
  EXPECT_EQ(keyless.err.rfind("UPDATE_FETCH_FAIL: no trusted release keys \u2014 nothing was fetched", 0), 0u)
      << keyless.err;
  EXPECT_NE(keyless.err.find(keys_path + ", then run this again\n"), std::string::npos) << keyless.err;
  EXPECT_EQ(std::count(keyless.err.begin(), keyless.err.end(), '\n'), 1) << keyless.err;
}

TEST_F(UpdateFetch, AnOlderReleaseThanTheStagedOneIsRefused) {
  publish(linux_set(5, "five\n"));
  ASSERT_EQ(qel({"update", "fetch"}).code, 0);
  const auto staged = files_under(releases_);

  publish(linux_set(3, "three\n"));
  auto r = qel({"update", "fetch"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("UPDATE_FETCH_REJECTED: rollback rejected: candidate 3 not greater than current 5\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(files_under(releases_), staged);

  // A set signed for another channel is taken with --channel, above the same floor.
  test::SetSpec beta = linux_set(6, "beta six\n");
  beta.channel = "beta";
  publish(beta);
  auto b = qel({"update", "fetch", "--channel", "beta"});
  EXPECT_EQ(b.code, 0) << b.err;
  EXPECT_EQ(slurp(releases_ / "artifacts" / (std::string(kLinux) + ".bin")), "beta six\n");
}

// A docs bundle that fails its own check or carries a hostile member is skipped with
// its line: the fetch still stages the binaries.
TEST_F(UpdateFetch, DocsBundleProblemsOnlySkipTheDocs) {
  test::SetSpec s = linux_set(2);
  s.docs = {{"docs.tar.gz", tarball({{"index.md", "# docs\n"}})}};
  publish(s);
  host_.put(std::string("/") + kRepo + "/releases/latest/download/docs.tar.gz", "not the signed bundle");
  auto r = qel({"update", "fetch"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("UPDATE_DOCS_SKIPPED: artifact digest mismatch: signed " +
                       crypto::hashing::sha256_hex(s.docs->second) + ", actual " +
                       crypto::hashing::sha256_hex("not the signed bundle") + " \u2014 docs retry next fetch\n"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(releases_ / "docs.tar.gz"));
  EXPECT_EQ(slurp(releases_ / "artifacts" / (std::string(kLinux) + ".bin")), "new qel binary\n");
}

// The bare command fetches, applies (the daemon is down, so on disk only) and lands
// the docs bundle in place of the old docs. One apply per test: it replaces the very
// binary these runs use.
TEST_F(UpdateFetch, BareUpdateAppliesTheReleaseAndLandsItsDocs) {
  test::put(h_.home / "docs" / "old.md", "old\n");
  test::put(h_.home / "docs.new" / "left-over", "x");
  test::SetSpec s = linux_set(2, "#!/bin/sh\necho new qel\n");
  s.docs = {{"docs.tar.gz", tarball({{"index.md", "# new\n"}, {"guide/start.md", "start\n"}})}};
  publish(s);

  auto r = qel({"update", "--core-only"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("UPDATE_STAGED:2 (set, 1 platform, from "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Installed qel-core v0.70.0 on disk. The daemon is offline"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("UPDATE_DOCS_LANDED: " + (h_.home / "docs").string() + "\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find("STAGED_CORE"), std::string::npos) << r.err;
  EXPECT_EQ(slurp(exe_), "#!/bin/sh\necho new qel\n");
  EXPECT_EQ(files_under(h_.home / "docs"),
            (std::map<std::string, std::string>{{"guide/start.md", "start\n"}, {"index.md", "# new\n"}}));
  EXPECT_FALSE(fs::exists(h_.home / "docs.new"));
  EXPECT_FALSE(fs::exists(h_.home / "docs.old"));
  EXPECT_FALSE(fs::exists(releases_ / "docs.tar.gz"));
}

// A signed bundle with a member that climbs out of the docs directory is refused at
// landing: the old docs stay, nothing lands beside them, and the bundle stays staged.
TEST_F(UpdateFetch, AHostileDocsBundleLeavesTheOldDocs) {
  test::put(h_.home / "docs" / "old.md", "old\n");
  test::SetSpec s = linux_set(2, "#!/bin/sh\necho new qel\n");
  s.docs = {{"docs.tar.gz", tarball({{"index.md", "# planted\n"}}, "--transform 's,^,../,'")}};
  publish(s);

  auto r = qel({"update", "--core-only"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("UPDATE_DOCS_SKIPPED: tar: entry ../index.md climbs outside the archive \u2014 docs retry next "
                       "fetch\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(files_under(h_.home / "docs"), (std::map<std::string, std::string>{{"old.md", "old\n"}}));
  EXPECT_FALSE(fs::exists(h_.home / "index.md"));
  EXPECT_FALSE(fs::exists(h_.home / "docs.new"));
  EXPECT_EQ(slurp(releases_ / "docs.tar.gz"), s.docs->second);
}

// A counter that is already staged or applied is not fetched again; --apply installs
// the staged one.
TEST_F(UpdateFetch, ACounterAlreadyHereIsNotFetchedAgain) {
  publish(linux_set(4, "#!/bin/sh\necho four\n"));
  ASSERT_EQ(qel({"update", "fetch"}).code, 0);
  ASSERT_TRUE(su::write_applied_version(releases_, 4));
  auto applied = qel({"update", "fetch"});
  EXPECT_EQ(applied.code, 0) << applied.err;
  EXPECT_EQ(applied.out, "Already up to date (counter 4).\n");
  EXPECT_EQ(applied.err, std::string("Fetching update set from ") + kRepo + "\u2026\n");

  ASSERT_TRUE(su::write_applied_version(releases_, 3));
  auto now = qel({"update", "fetch", "--apply"});
  EXPECT_EQ(now.code, 0) << now.err;
  EXPECT_NE(now.out.find("Installed qel-core v0.70.0 on disk."), std::string::npos) << now.out;
  // The changelog is on the origin the release came from.
  EXPECT_NE(now.out.find("\nChangelog: " + host_.origin() + "/" + kRepo + "/releases\n"), std::string::npos)
      << now.out;
  EXPECT_EQ(slurp(exe_), "#!/bin/sh\necho four\n");
}

// What the node holds is named: its own counter when the origin offers an older one,
// and a staged counter that failed its trial here as quarantined, never as one to apply.
TEST_F(UpdateFetch, AnOlderOfferAndAQuarantinedCounterAreNamedAsSuch) {
  publish(linux_set(5, "#!/bin/sh\necho five\n"));
  ASSERT_EQ(qel({"update", "fetch"}).code, 0);
  ASSERT_TRUE(su::write_applied_version(releases_, 5));
  publish(linux_set(4, "#!/bin/sh\necho four\n"));
  auto older = qel({"update", "fetch"});
  EXPECT_EQ(older.code, 0) << older.err;
  EXPECT_EQ(older.out, "Already up to date (counter 5; the origin offers the older counter 4).\n");

  fs::remove_all(releases_);
  publish(linux_set(6, "#!/bin/sh\necho six\n"));
  ASSERT_EQ(qel({"update", "fetch"}).code, 0);
  ASSERT_TRUE(su::write_applied_state(releases_, wire::AppliedRecord{wire::applied::RolledBack{6, 0, "/x/qel.old-6"}}));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"update", "fetch"}, std::vector<std::string>{"update", "fetch", "--apply"}}) {
    auto r = qel(args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out,
              "Update (counter 6) is quarantined: it failed its trial on this node and was rolled back, so `qel update "
              "apply` refuses it. The daemon runs the previous version; a newer release lifts this.\n");
  }
  EXPECT_NE(slurp(exe_), "#!/bin/sh\necho six\n");
}

// The adapters leg judges floors against the staged core, or says why it cannot.
TEST_F(UpdateFetch, TheAdaptersLegNamesTheCoreItJudgesAgainst) {
  test::SetSpec s = linux_set(2, "#!/bin/sh\necho two\n");
  s.product_version = "";
  publish(s);
  auto r = qel({"update"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("Installed qel-core release 2 on disk."), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("STAGED_CORE: the staged release carries no semver (releases before that field was added "
                       "parse as empty) \u2014 adapter floors are judged against the running core\n"
                       "no gh_release adapters registered\n"),
            std::string::npos)
      << r.err;
}

// A core leg that fails stops the composite before the adapters leg.
TEST_F(UpdateFetch, AFailedCoreLegStopsTheComposite) {
  auto r = qel({"update"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("UPDATE_FETCH_FAIL: update-set.json from "), std::string::npos) << r.err;
  const std::string abort = "UPDATE_COMPOSITE_ABORTED: the core update failed \u2014 the remaining leg(s) were not run\n";
  ASSERT_GE(r.err.size(), abort.size());
  EXPECT_EQ(r.err.substr(r.err.size() - abort.size()), abort);
  EXPECT_EQ(r.err.find("STAGED_CORE"), std::string::npos) << r.err;
}

class Install : public UpdateFetch {
 protected:
  Ran install(std::vector<std::string> args, std::map<std::string, std::string> extra = {},
              const std::optional<fs::path>& program = std::nullopt) {
    args.insert(args.begin(), "install");
    auto env = h_.env();
    env["HOME"] = user_.string();
    env["PATH"] = "/usr/bin:/bin";
    for (auto& [k, v] : extra) env[k] = v;
    auto o = qel_options(std::move(args), env, {"QEL_INSTALL_NO_FIREWALL", "PROCESSOR_ARCHITECTURE", "QEL_RELEASE_KEY_PRIMARY", "QEL_RELEASE_KEY_RECOVERY"});
    o.program = program.value_or(exe_).string();
    return run_child(o, {std::nullopt, true, true}, 120s);
  }
  // The sidecar of a set whose binary for this platform is `bytes`.
  fs::path sidecar(const test::SetSpec& s, const test::ReleaseSigner& k, const std::string& name = "qel.release.json") {
    return test::put(h_.root / name, test::signed_set(s, k));
  }

  const fs::path user_ = h_.root / "user";
  const fs::path dir_ = h_.root / "installed";
};

TEST_F(Install, PlacesTheBinaryAndRegistersItsDirectoryOnce) {
  fs::create_directories(user_);
  auto r = install({"--dir", dir_.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  const fs::path target = dir_ / "qel";
  EXPECT_EQ(r.out, "INSTALL_OK: placed " + target.string() + "\nqel install: registered " + dir_.string() +
                       " on your user PATH (takes effect in NEW terminals)\nqel install: in THIS terminal invoke it as " +
                       target.string() + "; to update it later, run `qel update fetch --apply` (it fetches the newest signed release and installs it)\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(slurp(target), slurp(exe_));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  const std::string profile = slurp(user_ / ".profile");
  EXPECT_EQ(profile, "# added by qel install\nexport PATH=\"$PATH\":" + dir_.string() + "\n");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir_)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  // Beside it, its modules and group watcher; no temporary.
  EXPECT_EQ(left, (std::vector<std::string>{"qel", "qel-group-watch", "qel-modules"}));

  // From the installed copy: nothing placed, and the profile is not written twice.
  auto again = install({"--dir", dir_.string()}, {}, target);
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.out, "INSTALL_OK: already installed at " + target.string() +
                           "\nqel install: in THIS terminal invoke it as " + target.string() +
                           "; to update it later, run `qel update fetch --apply` (it fetches the newest signed release and installs it)\n");
  EXPECT_EQ(slurp(user_ / ".profile"), profile);

  // A directory already on PATH (with a trailing slash) is left alone; --no-path skips
  // the step; the default directory is the home's bin; the gated firewall says so.
  auto on_path = install({}, {{"PATH", "/usr/bin:" + (h_.home / "bin").string() + "/"}, {"QEL_INSTALL_NO_FIREWALL", "1"}});
  ASSERT_EQ(on_path.code, 0) << on_path.err;
  EXPECT_EQ(on_path.out, "INSTALL_OK: placed " + (h_.home / "bin" / "qel").string() +
                             "\nINSTALL_FIREWALL_GATED: QEL_INSTALL_NO_FIREWALL is set \u2014 the inbound-UDP rule "
                             "was left exactly as it was and NOT verified against this binder\nqel install: in THIS "
                             "terminal invoke it as " +
                             (h_.home / "bin" / "qel").string() +
                             "; to update it later, run `qel update fetch --apply` (it fetches the newest signed release and installs it)\n");
  EXPECT_EQ(slurp(user_ / ".profile"), profile);
}

TEST_F(Install, VerifiedInstallsAndRefusalsThatWriteNothing) {
  const std::string self = slurp(exe_);
  const std::string digest = crypto::hashing::sha256_hex(self);
  test::SetSpec ours;
  ours.artifacts[kLinux] = {"qel", self};
  // An older, long-expired release still installs: install trusts what is signed,
  // whatever its age, so that a bootstrap can take exactly the release it was given.
  test::SetSpec old = ours;
  old.version = 1;
  old.expires_at_ms = 1000;
  test::SetSpec other;
  other.artifacts[kLinux] = {"qel", "another binary"};
  std::string upper = digest;
  for (auto& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  // A hash that differs from this build's in its first two digits, whatever they are.
  const std::string another = (digest.starts_with("ab") ? "cd" : "ab") + digest.substr(2);

  struct Case {
    std::string what;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int code;
    std::string out;
    std::string err;
  };
  const std::string placed = "INSTALL_OK: placed " + (dir_ / "qel").string() + "\n";
  const std::string sha = "INSTALL_SHA256: " + digest + "\n";
  const std::vector<Case> cases = {
      {"the expected hash, typed loosely", {"--expect-sha256", "  " + upper + " "}, {}, 0, sha + placed, ""},
      {"a trusted sidecar", {"--release-json", sidecar(ours, key_).string()}, {}, 0,
       sha + "INSTALL_VERIFIED: signed set 2 (stable), key test-release-key\n" + placed, ""},
      {"an old, expired sidecar", {"--release-json", sidecar(old, key_, "old.json").string()}, {}, 0,
       sha + "INSTALL_VERIFIED: signed set 1 (stable), key test-release-key\n" + placed, ""},
      {"another hash", {"--expect-sha256", another}, {}, 1, sha,
       "INSTALL_REFUSED:ExpectedShaMismatch \u2014 expected " + another + ", downloaded " + digest +
           "; nothing was written\n"},
      {"an untrusted sidecar", {"--release-json", sidecar(ours, test::ReleaseSigner("k2"), "k2.json").string()}, {}, 1,
       sha,
       "INSTALL_REFUSED:SidecarUntrusted \u2014 unknown signing key id k2; nothing was written \u2014 a release "
       "installs only when this machine trusts its signing key: add {\"keys\": {\"k2\": \"<64 hex public key>\"}} to "
       "identity/release-keys.json in the state home (QEL_HOME), then run this again\n"},
      {"a sidecar of another binary", {"--release-json", sidecar(other, key_, "other.json").string()}, {}, 1, sha,
       "INSTALL_REFUSED:SidecarArtifactMismatch \u2014 artifact digest mismatch: signed " +
           crypto::hashing::sha256_hex("another binary") + ", actual " + digest + "; nothing was written\n"},
      {"a missing sidecar", {"--release-json", (h_.root / "absent.json").string()}, {}, 1, sha,
       "INSTALL_REFUSED:SidecarUnreadable \u2014 " + (h_.root / "absent.json").string() +
           ": No such file or directory (os error 2)\n"},
      {"another processor", {}, {{"PROCESSOR_ARCHITECTURE", "ARM64"}}, 1, "",
       "INSTALL_REFUSED:PlatformMismatch \u2014 this binary is built for `x86_64-unknown-linux-gnu` but this machine "
       "reports arch `aarch64` \u2014 download the release asset for this machine\n"},
  };
  for (const auto& c : cases) {
    auto args = c.args;
    args.insert(args.end(), {"--dir", dir_.string(), "--no-path"});
    auto r = install(args, c.env);
    EXPECT_EQ(r.code, c.code) << c.what << "\n" << r.err;
    const std::string last = "qel install: in THIS terminal invoke it as " + (dir_ / "qel").string() +
                             "; to update it later, run `qel update fetch --apply` (it fetches the newest signed release and installs it)\n";
    EXPECT_EQ(r.out, c.out + (c.code == 0 ? last : "")) << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
    EXPECT_EQ(fs::exists(dir_ / "qel"), c.code == 0) << c.what;
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

}  // namespace
}  // namespace qel::e2e
