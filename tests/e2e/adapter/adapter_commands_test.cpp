// The adapter commands as a user runs them on a fresh state home: add the shipped
// bash adapter and the stand-in harness, list, version, hints, local profiles and
// strings, the active-profile pointer, update and remove, with the refusals on the way.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/adapter/adapter_home.hpp"

namespace {

namespace fs = std::filesystem;
using qel::e2e::slurp;

class AdapterCommands : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(h_.t.made()); }

  qel::e2e::AdapterHome h_{"qel-adc"};
  const fs::path& home_ = h_.t.home;
  const fs::path bash_ = fs::weakly_canonical(qel::e2e::repo_root() / "adapters" / "bash");
  const fs::path standin_ = fs::weakly_canonical(fs::path(QEL_TEST_FIXTURES) / "standin");
};

TEST_F(AdapterCommands, AddListRemove) {
  auto none = h_.qel({"adapter", "list"});
  EXPECT_EQ(none.code, 0);
  EXPECT_EQ(none.out, "no adapters registered\n");
  EXPECT_EQ(h_.qel({"--json", "adapter", "list"}).out, "{\n  \"adapters\": []\n}\n");

  struct BadArgs {
    std::vector<std::string> args;
  };
  for (const auto& b : {BadArgs{{"adapter", "add"}}, BadArgs{{"adapter", "add", bash_.string(), "--github", "o/r"}}}) {
    auto r = h_.qel(b.args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "ADAPTER_BAD_ARGS: exactly one of <path>, --github, or --release\n");
  }
  EXPECT_FALSE(fs::exists(home_ / "adapters"));

  // A relative path as the README types it, from the repository's root.
  auto rel = fs::relative(bash_, h_.work());
  auto added = h_.qel({"adapter", "add", rel.string()});
  ASSERT_EQ(added.code, 0) << added.err;
  // No daemon holds the serving registry, and the adapter's web root has nothing for it:
  // nothing waits.
  EXPECT_EQ(added.err,
            "ADAPTER_ADD:bash:Shell:Copy (registered)\n"
            "ADAPTER_INSTALL_SKIP: no [update] avenue (manifest-only adapter)\n");
  EXPECT_EQ(slurp(home_ / "adapters" / "bash" / "manifest.toml"), slurp(bash_ / "manifest.toml"));
  auto standin = h_.qel({"adapter", "add", (standin_ / "manifest.toml").string()});
  ASSERT_EQ(standin.code, 0) << standin.err;
  EXPECT_EQ(standin.err.substr(0, standin.err.find('\n')), "ADAPTER_ADD:standin:Harness:Copy (registered)");

  auto listed = h_.qel({"adapter", "list"});
  EXPECT_EQ(listed.code, 0);
  EXPECT_EQ(listed.out, "bash: Shell Copy active (from " + bash_.string() + ")\nstandin: Harness Copy active (from " +
                            standin_.string() + ")\n");
  auto json = h_.qel({"--json", "adapter", "list"});
  EXPECT_NE(json.out.find("{\n      \"name\": \"bash\",\n      \"kind\": \"Shell\",\n      \"mode\": \"Copy\",\n      "
                          "\"version\": \"0.1.0\",\n      \"source_dir\": \"" +
                          bash_.string() + "\",\n      \"active\": true\n    }"),
            std::string::npos)
      << json.out;
  auto version = h_.qel({"adapter", "version", "bash"});
  EXPECT_EQ(version.code, 0);
  EXPECT_EQ(version.out, "0.1.0\n");
  EXPECT_EQ(h_.qel({"--json", "adapter", "version", "bash"}).out,
            "{\n  \"adapter\": \"bash\",\n  \"version\": \"0.1.0\"\n}\n");

  // An invalid manifest registers nothing.
  fs::create_directories(h_.work() / "broken");
  std::ofstream(h_.work() / "broken" / "manifest.toml") << "[adapter]\nname = \"broken\"\n";
  auto broken = h_.qel({"adapter", "add", "broken"});
  EXPECT_EQ(broken.code, 1);
  EXPECT_EQ(broken.err.rfind("ADAPTER_ADD_FAIL: manifest invalid: manifest parse error: ", 0), 0u) << broken.err;
  EXPECT_FALSE(fs::exists(home_ / "adapters" / "broken"));

  auto removed = h_.qel({"adapter", "remove", "bash"});
  EXPECT_EQ(removed.code, 0);
  EXPECT_EQ(removed.err, "ADAPTER_REMOVE:bash (soft-deregistered; live instances unaffected)\n");
  EXPECT_EQ(h_.qel({"adapter", "list"}).out.substr(0, 35), "bash: Shell Copy deregistered (from");
  auto v2 = h_.qel({"adapter", "version", "bash"});
  EXPECT_EQ(v2.code, 1);
  EXPECT_EQ(v2.err, "ADAPTER_VERSION_FAIL:bash: adapter not registered: bash\n");
  auto ghost = h_.qel({"adapter", "remove", "ghost"});
  EXPECT_EQ(ghost.code, 1);
  EXPECT_EQ(ghost.err, "ADAPTER_REMOVE_FAIL: adapter not registered: ghost\n");
  // Adding it again makes it active; a page in its web root now waits for a daemon.
  fs::create_directories(home_ / "adapters" / "bash" / "web");
  std::ofstream(home_ / "adapters" / "bash" / "web" / "index.html") << "<p>bash</p>\n";
  auto again = h_.qel({"adapter", "add", bash_.string()});
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_NE(again.err.find("ADAPTER_WEB_PENDING: serving registry reconciliation failed: No such file or directory (os "
                           "error 2); retry at the next daemon start\n"),
            std::string::npos)
      << again.err;
  EXPECT_EQ(h_.qel({"adapter", "list"}).out.substr(0, 29), "bash: Shell Copy active (from");
}

// A manifest.toml that is no regular file (a FIFO no one writes, a directory) is
// refused at once with a line naming it, given as the adapter's directory or as the
// manifest itself; nothing is registered.
TEST_F(AdapterCommands, AManifestThatIsNoFileIsRefusedAtOnce) {
  const fs::path fifo_dir = h_.work() / "fifo", dir_dir = h_.work() / "dir";
  fs::create_directories(fifo_dir);
  ASSERT_EQ(::mkfifo((fifo_dir / "manifest.toml").c_str(), 0644), 0) << std::strerror(errno);
  fs::create_directories(dir_dir / "manifest.toml");
  struct Case {
    fs::path given;
    std::string what;
  };
  for (const auto& c : {Case{fifo_dir, "a FIFO"}, Case{fifo_dir / "manifest.toml", "a FIFO"},
                        Case{dir_dir, "a directory"}}) {
    SCOPED_TRACE(c.given.string());
    auto r = h_.qel({"adapter", "add", c.given.string()});
    EXPECT_EQ(r.code, 1) << r.err;
    const fs::path manifest = c.given.filename() == "manifest.toml" ? c.given : c.given / "manifest.toml";
    EXPECT_EQ(r.err, "ADAPTER_ADD_FAIL: io: " + manifest.string() + " is " + c.what + ", not a regular file; not read\n");
  }
  EXPECT_FALSE(fs::exists(home_ / "adapters"));

  // The registry's own record and copied manifest, put back as FIFOs, are refused as
  // promptly by the commands that read them.
  ASSERT_EQ(h_.qel({"adapter", "add", bash_.string()}).code, 0);
  for (const char* file : {"manifest.toml", "record.toml"}) {
    SCOPED_TRACE(file);
    const fs::path p = home_ / "adapters" / "bash" / file;
    const std::string kept = slurp(p);
    fs::remove(p);
    ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0) << std::strerror(errno);
    auto r = h_.qel({"adapter", "version", "bash"});
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find(p.string() + " is a FIFO, not a regular file; not read"), std::string::npos) << r.err;
    // The listing does not drop an adapter whose record it cannot read without a word.
    if (std::string_view(file) == "record.toml") {
      auto listed = h_.qel({"adapter", "list"});
      EXPECT_EQ(listed.err, "ADAPTER_RECORD_UNREADABLE:bash \u2014 io: " + p.string() +
                                " is a FIFO, not a regular file; not read; the adapter is left out until its "
                                "record.toml is a readable file again\n");
      // The only adapter is unreadable: the listing does not then say there is none.
      EXPECT_EQ(listed.out, "no adapter listed: 1 registered adapter(s) named above could not be read \u2014 make "
                            "each record.toml a readable file again, then run `qel adapter list`\n");
    }
    fs::remove(p);
    std::ofstream(p) << kept;
  }
  EXPECT_EQ(h_.qel({"adapter", "version", "bash"}).out, "0.1.0\n");

  // A manifest that is a terminal device is refused unread, and the line names it,
  // whether or not this run has a terminal to open.
  const fs::path tty_dir = h_.work() / "tty";
  fs::create_directories(tty_dir);
  fs::create_symlink("/dev/tty", tty_dir / "manifest.toml");
  auto tty = h_.qel({"adapter", "add", tty_dir.string()});
  EXPECT_EQ(tty.code, 1) << tty.err;
  EXPECT_TRUE(tty.err.starts_with("ADAPTER_ADD_FAIL: io: " + (tty_dir / "manifest.toml").string())) << tty.err;
}

// A registered adapter whose manifest cannot be read (past its bound, or no file) is
// listed with a line that says so, as one whose record cannot be read is; nothing can
// use it meanwhile.
TEST_F(AdapterCommands, AManifestThatCannotBeReadIsSaidByTheListing) {
  ASSERT_EQ(h_.qel({"adapter", "add", standin_.string()}).code, 0);
  const fs::path p = home_ / "adapters" / "standin" / "manifest.toml";
  const std::string kept = slurp(p);
  struct Case {
    std::string name, why;
    void (*spoil)(const fs::path&, const std::string&);
  };
  const Case cases[] = {
      {"past its bound", " is larger than 4 MiB, too large for an adapter manifest; not read",
       [](const fs::path& f, const std::string& text) {
         std::ofstream(f) << text << "\n# " << std::string(4u << 20, 'x') << "\n";
       }},
      {"a FIFO", " is a FIFO, not a regular file; not read",
       [](const fs::path& f, const std::string&) {
         fs::remove(f);
         ASSERT_EQ(::mkfifo(f.c_str(), 0644), 0) << std::strerror(errno);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.spoil(p, kept);
    const std::string said = "ADAPTER_MANIFEST_UNREADABLE:standin \u2014 io: " + p.string() + c.why +
                             "; the adapter is listed, but nothing uses it until its manifest.toml is a readable "
                             "file again\n";
    auto listed = h_.qel({"adapter", "list"});
    EXPECT_EQ(listed.code, 0);
    EXPECT_EQ(listed.err, said);
    EXPECT_TRUE(listed.out.starts_with("standin: Harness Copy active (from ")) << listed.out;
    auto json = h_.qel({"--json", "adapter", "list"});
    EXPECT_EQ(json.err, said);
    EXPECT_NE(json.out.find("\"version\": null"), std::string::npos) << json.out;
    auto created = h_.qel({"endpoint", "create", "spoilt", "--adapter", "standin"});
    EXPECT_EQ(created.code, 1);
    EXPECT_NE(created.err.find("ENDPOINT_RUN_ADAPTER_UNREGISTERED:standin: "), std::string::npos) << created.err;
    fs::remove(p);
    std::ofstream(p) << kept;
    EXPECT_EQ(h_.qel({"adapter", "list"}).err, "");
  }
}

TEST_F(AdapterCommands, ProfilesStringsHintsAndUse) {
  ASSERT_EQ(h_.qel({"adapter", "add", standin_.string()}).code, 0);
  auto hints = h_.qel({"adapter", "hints", "standin"});
  EXPECT_EQ(hints.code, 0);
  EXPECT_EQ(hints.out, "");
  EXPECT_EQ(h_.qel({"--json", "adapter", "hints", "standin"}).out,
            "{\n  \"adapter\": \"standin\",\n  \"hints\": []\n}\n");

  auto created = h_.qel({"adapter", "create-profile", "standin", "quiet"}, std::string(""));
  ASSERT_EQ(created.code, 0) << created.err;
  EXPECT_EQ(created.err, "ADAPTER_PROFILE_CREATED:standin:quiet (local)\n");
  auto piped = h_.qel({"adapter", "create-profile", "standin", "hinted"},
                      std::string("[[hints]]\nkeywords = [\"deploy\", \"ship\"]\ntext = \"read the runbook\"\n"));
  ASSERT_EQ(piped.code, 0) << piped.err;
  EXPECT_EQ(h_.qel({"adapter", "hints", "standin:hinted"}).out, "[deploy, ship] read the runbook\n");
  EXPECT_EQ(h_.qel({"adapter", "list"}).out, "standin: Harness Copy active (from " + standin_.string() +
                                                 ")\n  standin:hinted (local)\n  standin:quiet (local)\n");

  ASSERT_EQ(h_.qel({"adapter", "add", bash_.string()}).code, 0);
  struct Step {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  };
  const Step steps[] = {
      {{"adapter", "set-string", "standin:quiet", "hook.context", "at {adapter_name}"},
       0,
       "",
       "ADAPTER_STRING_SET:standin:quiet:hook.context\n"},
      {{"adapter", "get-string", "standin:quiet", "hook.context"}, 0, "at standin\n", ""},
      {{"adapter", "get-string", "standin:quiet", "hook"}, 0, "{\"context\":\"at standin\"}\n", ""},
      {{"adapter", "get-string", "standin", "hook.context"},
       1,
       "",
       "ADAPTER_STRING_UNSET:standin: no value at 'hook.context'\n"},
      {{"adapter", "set-string", "standin", "k", "v"},
       2,
       "",
       "ADAPTER_STRING_NO_TARGET:standin: set-string needs a <adapter>:<profile> local target (create-profile first)\n"},
      {{"adapter", "set-string", "standin:nope", "k", "v"},
       1,
       "",
       "ADAPTER_STRING_SET_FAIL:standin:nope:k: local profile not found: nope\n"},
      {{"adapter", "create-profile", "standin", "bad name"},
       1,
       "",
       "ADAPTER_PROFILE_CREATE_FAIL:standin:bad name: invalid profile name 'bad name' (no ':', path separators, or "
       "whitespace)\n"},
      {{"adapter", "create-profile", "ghost", "p"},
       1,
       "",
       "ADAPTER_PROFILE_CREATE_FAIL:ghost:p: adapter not registered: ghost\n"},
      {{"adapter", "create-profile", "standin", "x", "--from", "/nonexistent/overlay.toml"},
       1,
       "",
       "ADAPTER_PROFILE_SOURCE:/nonexistent/overlay.toml: No such file or directory (os error 2)\n"},
      {{"adapter", "hints", "standin:gone"}, 1, "", "ADAPTER_HINTS_FAIL:standin:gone: local profile not found: gone\n"},
      {{"adapter", "delete-profile", "standin", "quiet"}, 0, "", "ADAPTER_PROFILE_DELETED:standin:quiet\n"},
      {{"adapter", "delete-profile", "standin", "quiet"},
       1,
       "",
       "ADAPTER_PROFILE_DELETE_FAIL:standin:quiet: local profile not found: quiet\n"},
      // A profile is named the same way by the verbs that make, edit and drop it.
      {{"adapter", "create-profile", "standin:fast"}, 0, "", "ADAPTER_PROFILE_CREATED:standin:fast (local)\n"},
      {{"adapter", "set-string", "standin:fast", "k", "v"}, 0, "", "ADAPTER_STRING_SET:standin:fast:k\n"},
      {{"adapter", "get-string", "standin:fast", "k"}, 0, "v\n", ""},
      {{"adapter", "delete-profile", "standin:fast"}, 0, "", "ADAPTER_PROFILE_DELETED:standin:fast\n"},
      {{"adapter", "create-profile", "standin"},
       2,
       "",
       "ADAPTER_BAD_ARGS: create-profile needs the profile \u2014 `qel adapter create-profile standin:<profile>` or "
       "`qel adapter create-profile standin <profile>`\n"},
      {{"adapter", "delete-profile", "standin:fast", "fast"},
       2,
       "",
       "ADAPTER_BAD_ARGS: delete-profile takes `standin:fast` or `standin fast`, not both\n"},
      // Neither shipped adapter takes the pointer, and each refusal says why.
      {{"adapter", "use", "standin"},
       1,
       "",
       "Could not set 'standin' active: adapter 'standin' declares no [adapter] host_binaries \u2014 nothing to set "
       "active for\n  its sessions name their adapter themselves (`qel api --adapter standin ...`), so nothing needs "
       "pointing at it; list host_binaries in its manifest to have qel pick it by the program an agent runs in\n"},
      {{"adapter", "use", "bash"},
       1,
       "",
       "Could not set 'bash' active: 'bash' is a shell adapter \u2014 the active profile only picks the harness an "
       "agent session binds to; a shell is chosen by name, with `qel shell spawn bash`\n"},
      {{"adapter", "use", "--clear", "standin"}, 0, "No active-profile pointer was set for 'standin'.\n", ""},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.args[1] + " " + s.args[2]);
    auto r = h_.qel(s.args, std::string(""));
    EXPECT_EQ(r.code, s.code);
    EXPECT_EQ(r.out, s.out);
    EXPECT_EQ(r.err, s.err);
  }
  EXPECT_FALSE(fs::exists(home_ / "adapters" / "standin" / "profiles" / "bad name.toml"));

  // An adapter with host binaries takes the pointer, and remove prunes it.
  fs::create_directories(h_.work() / "agent");
  std::ofstream(h_.work() / "agent" / "manifest.toml")
      << "[adapter]\nname = \"agent\"\nversion = \"2\"\nmin_qel_core_version = \"0.1\"\nhost_binaries = [\"Agent.exe\", "
         "\"agent-cli\"]\n[session.self]\ncommand = \"agent\"\n";
  ASSERT_EQ(h_.qel({"adapter", "add", "agent"}).code, 0);
  auto use = h_.qel({"adapter", "use", "agent"});
  EXPECT_EQ(use.code, 0);
  EXPECT_EQ(use.out, "agent is now the active profile for: agent, agent-cli.\n");
  auto removed = h_.qel({"adapter", "remove", "agent"});
  EXPECT_EQ(removed.err, "ADAPTER_REMOVE:agent (soft-deregistered; live instances unaffected)\n"
                         "ACTIVE_PROFILE_PRUNED:agent (agent, agent-cli)\n");
  EXPECT_EQ(slurp(home_ / "adapters" / "active-profiles.toml"), "");
}

TEST_F(AdapterCommands, UpdateValidatesNamesFirst) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  const Case before[] = {
      {{"adapter", "update"}, 0, "no gh_release adapters registered\n"},
      {{"adapter", "update", "a,"}, 2, "ADAPTER_UPDATE_BAD_NAMES:empty adapter name in 'a,'\n"},
      {{"adapter", "update", " , "}, 2, "ADAPTER_UPDATE_BAD_NAMES:empty adapter name in ' , '\n"},
  };
  for (const auto& c : before) {
    auto r = h_.qel(c.args);
    EXPECT_EQ(r.code, c.code) << c.args.size();
    EXPECT_EQ(r.err, c.err);
  }
  ASSERT_EQ(h_.qel({"adapter", "add", bash_.string()}).code, 0);
  ASSERT_EQ(h_.qel({"adapter", "add", standin_.string()}).code, 0);
  const Case after[] = {
      {{"adapter", "update", "bash, ghost,bash"},
       1,
       "ADAPTER_UPDATE_UNKNOWN:ghost: not a registered adapter\nADAPTER_UPDATE_ABORTED: unknown adapter name(s) \u2014 "
       "nothing was updated\n"},
      {{"adapter", "update", "standin,bash,standin"},
       0,
       "ADAPTER_UPDATE_SKIP:standin: local registration (no [update] avenue = \"gh_release\") \u2014 skipped\n"
       "ADAPTER_UPDATE_SKIP:bash: local registration (no [update] avenue = \"gh_release\") \u2014 skipped\n"
       "ADAPTER_UPDATE_SUMMARY:standin: skipped (local registration \u2014 no gh_release avenue)\n"
       "ADAPTER_UPDATE_SUMMARY:bash: skipped (local registration \u2014 no gh_release avenue)\n"},
      {{"adapter", "update"}, 0, "no gh_release adapters registered\n"},
  };
  for (const auto& c : after) {
    auto r = h_.qel(c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.err, c.err);
  }
}

}  // namespace
