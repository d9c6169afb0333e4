// Adapters from GitHub as a user meets them, with the code-hosting service played
// by a loopback HTTP server (release assets and the latest-release API) and by a
// local git repository (clones): `adapter add --release` and `--github`, the
// unpacking of release archives and its refusals, and `adapter update` with its
// signature check, core-version floor and summaries.
#include <gtest/gtest.h>

#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "crypto/ed25519.hpp"
#include "crypto/hex.hpp"
#include "e2e/adapter/adapter_home.hpp"
#include "e2e/release_host.hpp"

namespace {

namespace fs = std::filesystem;
using qel::e2e::ReleaseHost;
using qel::e2e::slurp;

// Packs small adapter trees into archives, publishes them on a local host and runs the real `qel`
// binary against it, then checks exit codes, messages and the tree that ends up installed. The
// release path runs from manifest() and write() through archive() to host_.put(), after which
// qel() points the command at that host. Signatures are made with one fixed key over the archive
// bytes, and the manifest carries the public half. The update tests first install 1.0.0 and then
// publish something newer, so the content of run.sh tells which version is in place. Published
// assets stay on the host until replaced or dropped, so the order of puts within a test matters.
std::string manifest(const std::string& version, const std::string& floor = "0.1.0",
                     const std::string& signing_key = "") {
  std::string m = "[adapter]\nname = \"relay\"\nkind = \"shell\"\nversion = \"" + version +
                  "\"\nmin_qel_core_version = \"" + floor +
                  "\"\n\n[shell]\nspawn = \"bash {adapter_dir}/run.sh\"\n\n[update]\navenue = \"gh_release\"\n"
                  "repo = \"acme/relay\"\ntransport = \"https\"\n";
  // The key belongs to the [update] table, which is still the open one here. With an empty
  // argument the line is left out and the adapter counts as unsigned.
  if (!signing_key.empty()) m += "signing_key = \"" + signing_key + "\"\n";
  return m;
}

void write(const fs::path& p, const std::string& text) {
  // Creating the parents lets a test write a deep path in one call, such as a tool under a
  // platform directory.
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The result is the raw status of std::system, so callers compare it with 0 and read nothing else
// from it.
int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

// A fixed seed makes the keys the same in each run, and Ed25519 signatures are deterministic, so
// equal bytes give equal signatures.
const std::array<std::uint8_t, 32> kSeed = {7, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
                                            16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};

std::string public_hex() { return qel::crypto::hex::lower(qel::crypto::ed25519::public_from_secret(kSeed)); }
// The signature covers the archive file as served, not the tree inside it. Its 64 bytes become 128
// hex digits.
std::string sign_hex(const std::string& bytes) { return qel::crypto::hex::lower(qel::crypto::ed25519::sign(kSeed, bytes)); }
// The same signature with its first digit changed: well formed, and it does not verify.
std::string flipped_first_digit(std::string sig) {
  // A '0' becomes '1' and any other digit becomes '0', so the text differs in each case yet keeps
  // its length and stays valid hex. The refusal then comes from verification and not from
  // decoding.
  sig[0] = sig[0] == '0' ? '1' : '0';
  return sig;
}

class AdapterRelease : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(h_.t.made()); }

  // A gzip'd tar of the tree under src/<name>, its members named without a "./".
  std::string archive(const std::string& name) {
    const fs::path dir = h_.t.root / "src" / name;
    const fs::path out = h_.t.root / (name + ".tgz");
    std::string members;
    // Only the top level is listed, since tar descends into directories by itself. Naming the
    // entries one by one, and not as ".", is what keeps the "./" out of the member names.
    for (const auto& e : fs::directory_iterator(dir)) members += " '" + e.path().filename().string() + "'";
    // A fatal ASSERT needs a function returning void, so a failed tar is recorded here and the
    // test goes on with whatever slurp() returns.
    EXPECT_EQ(sh("tar -czf '" + out.string() + "' -C '" + dir.string() + "'" + members), 0);
    return slurp(out);
  }
  fs::path src(const std::string& name) const { return h_.t.root / "src" / name; }

  qel::e2e::Ran qel(const std::vector<std::string>& args, std::map<std::string, std::string> extra = {}) {
    extra.emplace("QEL_GITHUB_ORIGIN", host_.origin());
    extra.emplace("QEL_GITHUB_API_ORIGIN", host_.origin());
    return h_.qel(args, std::nullopt, extra);
  }

  // Declared before the two paths below because members are initialised in declaration order and
  // both paths derive from this home.
  qel::e2e::AdapterHome h_{"qel-adrel"};
  ReleaseHost host_;
  const fs::path adapters_ = h_.t.home / "adapters";
  // The directory name joins owner and repository with a dash: acme/relay becomes acme-relay.
  const fs::path dest_ = adapters_ / "_github" / "acme-relay";
};

TEST_F(AdapterRelease, AddFromReleaseTakesOwnPlatformTree) {
  // The tree has a shared run.sh, a Linux tree that brings its own run.sh and a tool, and a
  // Windows tree. The expectations below hold on an x86_64 Linux machine with glibc.
  write(src("v1") / "manifest.toml", manifest("1.0.0"));
  write(src("v1") / "run.sh", "echo shared\n");
  write(src("v1") / "x86_64-unknown-linux-gnu" / "bin" / "tool", "linux tool\n");
  write(src("v1") / "x86_64-unknown-linux-gnu" / "run.sh", "echo linux\n");
  write(src("v1") / "x86_64-pc-windows-msvc" / "bin" / "tool.exe", "windows tool\n");
  host_.put("/acme/relay/releases/latest/download/adapter.qel", archive("v1"));

  auto r = qel({"adapter", "add", "--release", "acme/relay", "--https"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The whole of stderr is compared, so an extra line or a changed order fails as well. A release
  // registers as Pointer, while the clone test below sees Copy.
  EXPECT_EQ(r.err,
            "Fetching adapter release asset adapter.qel from acme/relay via " + host_.origin() + "\u2026\n"
            "ADAPTER_ADD:relay:Shell:Pointer (registered)\n"
            "ADAPTER_INSTALL_PENDING:relay: registered as it is; newer releases of it come with `qel adapter update relay`\n");
  // The platform's copy wins over the shared one; other platforms stay out.
  EXPECT_EQ(slurp(dest_ / "run.sh"), "echo linux\n");
  EXPECT_EQ(slurp(dest_ / "bin" / "tool"), "linux tool\n");
  EXPECT_FALSE(fs::exists(dest_ / "bin" / "tool.exe"));
  EXPECT_FALSE(fs::exists(dest_ / "x86_64-pc-windows-msvc"));
  // Nothing of the download is left beside the tree.
  std::vector<std::string> left;
  // The listing is compared as a whole, which also catches leftovers whose names the test does not
  // know.
  for (const auto& e : fs::directory_iterator(adapters_ / "_github")) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"acme-relay"});
  auto listed = qel({"adapter", "list"});
  EXPECT_NE(listed.out.find("relay: Shell Pointer active (from " + dest_.string() + ")"), std::string::npos)
      << listed.out;

  // Once registered, the same source is refused with the way to refresh it.
  auto again = qel({"adapter", "add", "--release", "acme/relay", "--https"});
  // An adapter that is already installed gives exit code 2, as bad arguments do, and not the 1 of
  // a failed fetch.
  EXPECT_EQ(again.code, 2);
  EXPECT_EQ(again.err, "ADAPTER_ADD_ALREADY_REGISTERED:relay: already installed at " + dest_.string() +
                           ".\nUse `qel adapter update relay` to refresh it in place (safe stage-then-swap),\n"
                           "or `qel adapter remove relay` then re-add to replace it.\n");

  // A tagged release is fetched from its tag's address.
  ASSERT_EQ(qel({"adapter", "remove", "relay"}).code, 0);
  // other.qel exists only under the tag's address, so the add succeeds only if both --tag and
  // --asset take part in building it.
  host_.put("/acme/relay/releases/download/v1.0.0/other.qel", archive("v1"));
  auto tagged = qel({"adapter", "add", "--release", "acme/relay", "--https", "--tag", "v1.0.0", "--asset", "other.qel"});
  EXPECT_EQ(tagged.code, 0) << tagged.err;
}

TEST_F(AdapterRelease, AddFromReleaseRefusals) {
  struct Case {
    std::string what;
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  // A fetch that fails exits with 1, a malformed argument with 2. In the latter cases stderr lacks
  // the "Fetching" line, so the argument was refused before a download was announced. The first
  // case works because nothing has been published on the host yet.
  const std::vector<Case> cases = {
      {"no such asset", {"adapter", "add", "--release", "acme/relay", "--https"}, 1,
       "Fetching adapter release asset adapter.qel from acme/relay via " + host_.origin() + "\u2026\n"
       "ADAPTER_RELEASE_FAIL: fetch adapter.qel: HTTP 404 Not Found\n"},
      {"a repo that climbs out of the adapters root", {"adapter", "add", "--release", "../..", "--https"}, 2,
       "ADAPTER_BAD_ARGS: --release takes owner/repo (letters, digits, '.', '_', '-'), not '../..'\n"},
      {"a repo with no owner", {"adapter", "add", "--github", "relay"}, 2,
       "ADAPTER_BAD_ARGS: --github takes owner/repo (letters, digits, '.', '_', '-'), not 'relay'\n"},
      {"an asset that is a path", {"adapter", "add", "--release", "acme/relay", "--asset", "../x"}, 2,
       "ADAPTER_BAD_ARGS: --asset takes a plain file name, not '../x'\n"},
  };
  for (const auto& c : cases) {
    auto r = qel(c.args);
    EXPECT_EQ(r.code, c.code) << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
  }
  // Checked once after the loop, which is enough because a directory left by any of the cases
  // would still be there.
  EXPECT_FALSE(fs::exists(adapters_ / "relay"));
  EXPECT_FALSE(fs::exists(dest_));
}

// Archives whose unpacking would reach outside their directory, or that carry no
// tree for this platform, register nothing.
TEST_F(AdapterRelease, HostileArchivesAreRefused) {
  const fs::path outside = h_.t.root / "outside";
  fs::create_directories(outside);
  // This file is the target of the climbing archive; its content is compared at the end to show
  // that nothing was written through.
  write(outside / "secret", "keep\n");

  write(src("link") / "manifest.toml", manifest("1.0.0"));
  // tar stores the link itself and not the directory behind it, so the archive carries a link that
  // points out of the tree.
  fs::create_symlink(outside, src("link") / "escape");
  write(src("abs") / "manifest.toml", manifest("1.0.0"));
  fs::create_symlink("/etc/passwd", src("abs") / "passwd");
  write(src("musl") / "manifest.toml", manifest("1.0.0"));
  // The only platform tree is the musl one. The expected error names the gnu target, so a musl
  // build is not taken as a substitute.
  write(src("musl") / "x86_64-unknown-linux-musl" / "bin" / "tool", "musl\n");
  // A member named ../outside/secret, as a crafted archive holds it.
  write(src("dots") / "secret", "overwritten\n");
  const fs::path dots = h_.t.root / "dots.tar";
  // archive() cannot make such a name, since it takes names from a directory listing. The
  // --transform option of GNU tar puts ../outside/ in front, so secret is stored as
  // ../outside/secret.
  ASSERT_EQ(sh("tar -cf '" + dots.string() + "' -C '" + src("dots").string() +
               "' --transform 's,^,../outside/,' secret"),
            0);

  struct Case {
    std::string what;
    std::string body;
    std::string err_tail;
  };
  // Only the end of stderr is given for each case, because the part before it differs with the
  // file and the unpacking step. The climbing archive is a plain tar without gzip, and the
  // expected message shows that its entries are read all the same.
  const std::vector<Case> cases = {
      {"a link out of the tree", archive("link"), "links outside the archive (" + outside.string() + ")\n"},
      {"an absolute link", archive("abs"), "entry passwd links outside the archive (/etc/passwd)\n"},
      {"only another platform's tree", archive("musl"), "NoArtifactForPlatform(x86_64-unknown-linux-gnu)\n"},
      {"a member climbing out", slurp(dots), "tar: entry ../outside/secret climbs outside the archive\n"},
      {"not an archive", "not a tar file", "tar: exit Some(2)\n"},
  };
  for (const auto& c : cases) {
    // Each case replaces the same asset, so the command line stays equal and only the archive
    // differs.
    host_.put("/acme/relay/releases/latest/download/adapter.qel", c.body);
    auto r = qel({"adapter", "add", "--release", "acme/relay", "--https"});
    EXPECT_EQ(r.code, 1) << c.what << "\n" << r.err;
    EXPECT_NE(r.err.find("ADAPTER_RELEASE_FAIL: extract: "), std::string::npos) << c.what << "\n" << r.err;
    // The smaller of the two sizes is taken so that the subtraction cannot wrap around. With 10
    // bytes of output and a tail of 30 the comparison starts at 0 and fails normally, where an
    // unguarded one would make substr throw.
    EXPECT_EQ(r.err.substr(r.err.size() - std::min(r.err.size(), c.err_tail.size())), c.err_tail) << c.what;
    EXPECT_FALSE(fs::exists(adapters_ / "relay" / "record.toml")) << c.what;
    EXPECT_FALSE(fs::exists(dest_)) << c.what << ": a refused add leaves no directory behind";
  }
  // Had the climbing member been unpacked, this would read "overwritten".
  EXPECT_EQ(slurp(outside / "secret"), "keep\n");

  // An archive that unpacks but whose manifest does not register leaves nothing either.
  write(src("bad") / "manifest.toml", "[adapter]\nname = \"relay\"\n");
  // This archive has no bad entries, so the failure moves from the extract step to registration
  // and carries another verdict, ADAPTER_ADD_FAIL.
  host_.put("/acme/relay/releases/latest/download/adapter.qel", archive("bad"));
  auto r = qel({"adapter", "add", "--release", "acme/relay", "--https"});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_NE(r.err.find("ADAPTER_ADD_FAIL: "), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(dest_));
}

TEST_F(AdapterRelease, AddFromGithubClones) {
  // The hosting service's web origin as a directory of bare repositories.
  const fs::path origin = h_.t.root / "origin";
  write(src("repo") / "manifest.toml",
        "[adapter]\nname = \"cloned\"\nkind = \"shell\"\nversion = \"0.3.0\"\nmin_qel_core_version = \"0.1.0\"\n\n"
        "[shell]\nspawn = \"bash {adapter_dir}/run.sh\"\n");
  // Name, mail and default branch are passed on the command line, so the commit does not depend on
  // the git configuration of the machine.
  const std::string git = "git -c user.name=t -c user.email=t@t -c init.defaultBranch=main";
  // Commits the tree and clones it bare to origin/acme/tools.git, the path that results when
  // owner/repo and .git are added to the origin.
  ASSERT_EQ(sh("cd '" + src("repo").string() + "' && " + git + " init -q && " + git + " add -A && " + git +
               " commit -qm one && " + git + " clone -q --bare . '" + (origin / "acme" / "tools.git").string() + "'"),
            0);
  // Overrides the HTTP host that qel() would fill in, so git clones from the local disk.
  const std::map<std::string, std::string> env{{"QEL_GITHUB_ORIGIN", "file://" + origin.string()}};
  const fs::path dest = adapters_ / "_github" / "acme-tools";

  auto r = qel({"adapter", "add", "--github", "acme/tools"}, env);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("ADAPTER_ADD:cloned:Shell:Copy (registered)\n"), std::string::npos) << r.err;
  EXPECT_EQ(slurp(dest / "manifest.toml"), slurp(src("repo") / "manifest.toml"));
  // The staging directory must be gone after success too, not just after the failed clone further
  // down.
  EXPECT_FALSE(fs::exists(adapters_ / "_github" / "acme-tools.staging"));

  auto again = qel({"adapter", "add", "--github", "acme/tools"}, env);
  EXPECT_EQ(again.code, 2);
  // rfind with start position 0 can match only at the beginning, so a result of 0 means "starts
  // with".
  EXPECT_EQ(again.err.rfind("ADAPTER_ADD_ALREADY_REGISTERED:cloned: already installed at " + dest.string() + ".\n", 0),
            0u)
      << again.err;

  auto missing = qel({"adapter", "add", "--github", "acme/nothing"}, env);
  EXPECT_EQ(missing.code, 1);
  // git's own reason follows the verdict.
  EXPECT_EQ(missing.err.rfind("ADAPTER_CLONE_FAIL: git exit Some(128)\n  git: ", 0), 0u) << missing.err;
  // The path in git's own message shows that its output was passed on and that the right
  // repository was asked for.
  EXPECT_NE(missing.err.find("nothing.git"), std::string::npos) << missing.err;
  EXPECT_FALSE(fs::exists(adapters_ / "_github" / "acme-nothing.staging"));
  EXPECT_FALSE(fs::exists(adapters_ / "_github" / "acme-nothing"));
}

// A release whose manifest names a signing key is checked on its first install as on
// every update: its .sig must verify, or nothing is kept and nothing is registered.
TEST_F(AdapterRelease, AFirstAddOfASignedReleaseChecksItsSignature) {
  write(src("v1") / "manifest.toml", manifest("1.0.0", "0.1.0", public_hex()));
  write(src("v1") / "run.sh", "echo one\n");
  // The bytes are kept in a variable so that the signature covers exactly what the host serves.
  const std::string body = archive("v1");
  host_.put("/acme/relay/releases/latest/download/adapter.qel", body);
  const std::string sig_path = "/acme/relay/releases/latest/download/adapter.qel.sig";
  const std::string good = sign_hex(body);
  const std::string flipped = flipped_first_digit(good);
  struct Case {
    std::string what;
    // No value means that the signature asset is absent from the host, which then answers 404.
    std::optional<std::string> sig;
    std::string line;
  };
  const Case refused[] = {
      {"no signature asset", std::nullopt,
       "ADAPTER_RELEASE_REJECTED: signature verification failed: HTTP 404 Not Found\n"},
      {"a signature that does not verify", flipped,
       "ADAPTER_RELEASE_REJECTED: signature verification failed: signature did not verify\n"},
  };
  for (const auto& c : refused) {
    // The host keeps its assets between cases, so each case has to set or remove the signature
    // explicitly.
    if (c.sig) host_.put(sig_path, *c.sig);
    else host_.drop(sig_path);
    auto r = qel({"adapter", "add", "--release", "acme/relay", "--https"});
    EXPECT_EQ(r.code, 1) << c.what << r.err;
    EXPECT_NE(r.err.find(c.line), std::string::npos) << c.what << r.err;
    EXPECT_EQ(r.err.find("ADAPTER_ADD:"), std::string::npos) << c.what << r.err;
    EXPECT_FALSE(fs::exists(dest_)) << c.what;
    // A separate list command confirms that no registration was left behind, beyond the missing
    // tree.
    EXPECT_EQ(qel({"adapter", "list"}).out.find("relay:"), std::string::npos) << c.what;
  }
  // Spaces before and a newline after the hex digits must not make the signature fail.
  host_.put(sig_path, "  " + good + "\n");
  auto ok = qel({"adapter", "add", "--release", "acme/relay", "--https"});
  ASSERT_EQ(ok.code, 0) << ok.err;
  // What was proven: the archive agrees with the key it brings, which later updates are held to.
  EXPECT_NE(ok.err.find("ADAPTER_RELEASE_VERIFIED: signed by the key its own manifest names (" + public_hex() +
                        ") \u2014 a first install trusts the key it brings; later updates must be signed by it\n"
                        "ADAPTER_ADD:relay:Shell:Pointer (registered)\n"),
            std::string::npos)
      << ok.err;
  EXPECT_EQ(slurp(dest_ / "run.sh"), "echo one\n");
}

// Adds the two steps an update test starts with: install() puts 1.0.0 in place and publish()
// announces another version. They use different addresses, latest/download for the first add and
// the API plus a tag's address for updates, so publishing leaves the first release untouched.
class AdapterReleaseUpdate : public AdapterRelease {
 protected:
  // Registers relay 1.0.0 from a release, signed with kSeed when `signed_key`.
  void install(bool signed_key) {
    // The key in this installed manifest decides whether later updates are checked, as the
    // unsigned test below shows.
    write(src("v1") / "manifest.toml", manifest("1.0.0", "0.1.0", signed_key ? public_hex() : ""));
    write(src("v1") / "run.sh", "echo one\n");
    const std::string body = archive("v1");
    host_.put("/acme/relay/releases/latest/download/adapter.qel", body);
    if (signed_key) host_.put("/acme/relay/releases/latest/download/adapter.qel.sig", sign_hex(body));
    auto r = qel({"adapter", "add", "--release", "acme/relay", "--https"});
    ASSERT_EQ(r.code, 0) << r.err;
  }
  // Publishes `version` as the latest release, with its signature asset when `sig`.
  std::string publish(const std::string& version, const std::string& floor = "0.1.0",
                      const std::optional<std::string>& sig = std::nullopt) {
    const std::string name = "v" + version;
    // The new manifest names the key even when the installed adapter has none, so a test can tell
    // which of the two manifests the command goes by.
    write(src(name) / "manifest.toml", manifest(version, floor, public_hex()));
    write(src(name) / "run.sh", "echo " + version + "\n");
    std::string body = archive(name);
    // An update asks this API address for the tag first and then fetches the asset under that tag;
    // publishing again moves "latest" to the newer version.
    host_.put("/repos/acme/relay/releases/latest", "{\"tag_name\": \"v" + version + "\"}");
    host_.put("/acme/relay/releases/download/v" + version + "/adapter.qel", body);
    if (sig) host_.put("/acme/relay/releases/download/v" + version + "/adapter.qel.sig", *sig);
    // Returned because a signature can be made only once the archive exists: callers sign these
    // bytes and put the .sig asset themselves.
    return body;
  }
};

TEST_F(AdapterReleaseUpdate, SignedUpdateIsVerifiedAndSwappedIn) {
  install(true);
  const std::string body = publish("1.2.0");
  host_.put("/acme/relay/releases/download/v1.2.0/adapter.qel.sig", "  " + sign_hex(body) + "\n");

  auto r = qel({"adapter", "update", "relay"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The three lines are matched as one block, which fixes the order: the signature is verified
  // before the new tree is registered.
  EXPECT_NE(r.err.find("ADAPTER_UPDATE:relay: 1.0.0 -> 1.2.0 (fetching adapter.qel from acme/relay)\n"
                       "ADAPTER_UPDATE_VERIFIED:relay: signature OK\n"
                       "ADAPTER_UPDATE_DONE:relay (re-registered)\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("ADAPTER_UPDATE_SUMMARY:relay: updated 1.0.0 -> 1.2.0\n"), std::string::npos) << r.err;
  EXPECT_EQ(slurp(dest_ / "run.sh"), "echo 1.2.0\n");
  // The version command must report the new manifest, so the registration has followed the swap.
  EXPECT_EQ(qel({"adapter", "version", "relay"}).out, "1.2.0\n");
  // Neither the downloaded archive nor the directory used to look at the version floor may outlive
  // the update.
  EXPECT_FALSE(fs::exists(adapters_ / "_github" / "acme-relay.update.qel"));
  EXPECT_FALSE(fs::exists(adapters_ / "_github" / "acme-relay.floor-peek"));

  // The same release again is up to date, also when the tag is written without its v.
  host_.put("/repos/acme/relay/releases/latest", "{\"tag_name\": \"1.2\"}");
  // No adapter is named here, which covers the registered ones; relay is the only one in this
  // home.
  auto same = qel({"adapter", "update"});
  EXPECT_EQ(same.code, 0) << same.err;
  EXPECT_EQ(same.err, "ADAPTER_UPDATE_UPTODATE:relay: installed 1.2.0, latest 1.2\n"
                      "ADAPTER_UPDATE_SUMMARY:relay: up to date (1.2.0)\n");
}

TEST_F(AdapterReleaseUpdate, UpdatesThatChangeNothing) {
  install(true);
  const std::string body = publish("2.0.0");
  const std::string good = sign_hex(body);
  const std::string flipped = flipped_first_digit(good);
  struct Case {
    std::string what;
    std::optional<std::string> sig;
    std::string verdict;
  };
  // The three cases fail at different points: fetching the signature, verifying it and checking
  // its size. The last one keeps 62 of the 128 hex digits, which decode to 31 bytes where 64 are
  // wanted.
  const std::vector<Case> cases = {
      {"no signature asset", std::nullopt,
       "ADAPTER_UPDATE_REJECTED:relay: signature verification failed: HTTP 404 Not Found\n"},
      {"a signature that does not verify", flipped,
       "ADAPTER_UPDATE_REJECTED:relay: signature verification failed: signature did not verify\n"},
      {"a signature of the wrong size", good.substr(0, 62),
       "ADAPTER_UPDATE_REJECTED:relay: signature verification failed: malformed release: signature is 31 bytes, want "
       "64\n"},
  };
  for (const auto& c : cases) {
    if (c.sig)
      host_.put("/acme/relay/releases/download/v2.0.0/adapter.qel.sig", *c.sig);
    else
      host_.drop("/acme/relay/releases/download/v2.0.0/adapter.qel.sig");
    auto r = qel({"adapter", "update", "relay"});
    EXPECT_EQ(r.code, 1) << c.what;
    EXPECT_NE(r.err.find(c.verdict), std::string::npos) << c.what << "\n" << r.err;
    EXPECT_NE(r.err.find("ADAPTER_UPDATE_SUMMARY:relay: FAILED\n"), std::string::npos) << c.what;
    // The old script proves that the installed tree was not touched; the rejected release would
    // have left "echo 2.0.0".
    EXPECT_EQ(slurp(dest_ / "run.sh"), "echo one\n") << c.what;
    EXPECT_FALSE(fs::exists(adapters_ / "_github" / "acme-relay.update.qel")) << c.what;
  }

  // A release that needs a newer core is refused before anything is installed.
  const std::string high = publish("3.0.0", "99.0.0");
  // The signature is valid, which leaves the version floor as the only ground for refusal. That is
  // reported with exit code 3, whereas a rejected signature gives 1.
  host_.put("/acme/relay/releases/download/v3.0.0/adapter.qel.sig", sign_hex(high));
  auto r = qel({"adapter", "update", "relay"});
  EXPECT_EQ(r.code, 3) << r.err;
  // The same sentence must appear in the refusal and in the summary. It contains the version of
  // the running core, so the text has to change together with that version.
  const std::string reason = "adapter 'relay' requires qel-core 99.0.0 or newer, but this machine runs qel-core "
                             "0.69.0. Update qel-core first (`qel update`), then retry.";
  EXPECT_NE(r.err.find("ADAPTER_UPDATE_REFUSED:relay: " + reason + "\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("ADAPTER_UPDATE_SUMMARY:relay: REFUSED (" + reason + ")\n"), std::string::npos) << r.err;
  EXPECT_EQ(slurp(dest_ / "run.sh"), "echo one\n");
  EXPECT_FALSE(fs::exists(adapters_ / "_github" / "acme-relay.floor-peek"));

  // An archive that cannot be unpacked safely is refused as that, not as a floor question.
  write(src("v4.0.0") / "manifest.toml", manifest("4.0.0", "0.1.0", public_hex()));
  fs::create_symlink("/etc/passwd", src("v4.0.0") / "lnk");
  const std::string linked = archive("v4.0.0");
  host_.put("/repos/acme/relay/releases/latest", "{\"tag_name\": \"v4.0.0\"}");
  host_.put("/acme/relay/releases/download/v4.0.0/adapter.qel", linked);
  // Signed correctly and with a low floor, so the update gets past both checks and the link alone
  // stops it.
  host_.put("/acme/relay/releases/download/v4.0.0/adapter.qel.sig", sign_hex(linked));
  auto hostile = qel({"adapter", "update", "relay"});
  EXPECT_EQ(hostile.code, 3) << hostile.err;
  EXPECT_NE(hostile.err.find("ADAPTER_UPDATE_REFUSED:relay: could not unpack the release archive: tar: entry lnk "
                             "links outside the archive (/etc/passwd)\n"),
            std::string::npos)
      << hostile.err;
  EXPECT_EQ(slurp(dest_ / "run.sh"), "echo one\n");
}

TEST_F(AdapterReleaseUpdate, UnsignedAdapterTrustsTheTransport) {
  install(false);
  // Published without a .sig asset, and its manifest names a key. The update still passes, so it
  // is the installed manifest, which has none, that decides.
  publish("1.1.0");
  auto r = qel({"adapter", "update", "relay"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("ADAPTER_UPDATE_UNSIGNED:relay: no signing_key \u2014 trusting HTTPS + GitHub\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(slurp(dest_ / "run.sh"), "echo 1.1.0\n");

  // The latest-release lookup failing is a failure of that adapter only.
  host_.drop("/repos/acme/relay/releases/latest");
  auto down = qel({"adapter", "update", "relay"});
  EXPECT_EQ(down.code, 1);
  EXPECT_EQ(down.err, "ADAPTER_UPDATE_FAIL:relay: latest release: HTTP 404 Not Found\n"
                      "ADAPTER_UPDATE_SUMMARY:relay: FAILED\n");
}

// The gh transport, with a stand-in `gh` on PATH that serves releases from a directory:
// auth status succeeds, so the automatic choice takes it.
TEST_F(AdapterReleaseUpdate, GhTransportWhenItIsLoggedIn) {
  const fs::path bin = h_.t.root / "bin";
  // The space in the directory name checks that the path survives quoting on its way through the
  // shell and the script.
  const fs::path store = h_.t.root / "gh store";
  write(bin / "gh", R"(#!/bin/sh
[ "$1 $2" = "auth status" ] && exit 0
if [ "$1" = api ]; then cat "$GH_STORE/$(echo "$2" | cut -d/ -f2-3)/tag"; exit $?; fi
shift 2
tag=latest
case "$1" in --repo) ;; *) tag=$1; shift;; esac
repo=$2 asset=$4 dir=$6
cp "$GH_STORE/$repo/$tag/$asset" "$dir/$asset" 2>/dev/null || { echo "release not found" >&2; exit 1; }
)");
  // A file written through a stream is not executable, and the shell would pass over it when
  // searching PATH.
  fs::permissions(bin / "gh", fs::perms::owner_all);
  const char* path = ::getenv("PATH");
  const std::map<std::string, std::string> env{
      {"PATH", bin.string() + ":" + fs::path(QEL_BINARY).parent_path().string() + ":" + (path ? path : "")},
      {"GH_STORE", store.string()}};

  // Without --https the command chooses the transport itself. The store is still empty, so the
  // copy fails and the script exits with 1.
  auto none = qel({"adapter", "add", "--release", "acme/relay"}, env);
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.err, "Fetching adapter release asset adapter.qel from acme/relay via the GitHub CLI (gh)\u2026\n"
                      "ADAPTER_RELEASE_FAIL: fetch adapter.qel: gh release download exit Some(1)\n");

  write(src("v1") / "manifest.toml", manifest("1.0.0", "0.1.0", public_hex()));
  write(src("v1") / "run.sh", "echo one\n");
  const std::string first = archive("v1");
  // An add without --tag passes no tag to gh, and the script then looks in the directory called
  // latest.
  write(store / "acme" / "relay" / "latest" / "adapter.qel", first);
  write(store / "acme" / "relay" / "latest" / "adapter.qel.sig", sign_hex(first));
  auto added = qel({"adapter", "add", "--release", "acme/relay"}, env);
  ASSERT_EQ(added.code, 0) << added.err;
  EXPECT_EQ(
      added.err.rfind("Fetching adapter release asset adapter.qel from acme/relay via the GitHub CLI (gh)\u2026\n", 0),
      0u);
  // The download directory keeps nothing of what gh wrote into it.
  EXPECT_FALSE(fs::exists(adapters_ / "_github" / "adapter.qel"));

  // The installed manifest asks for https; a gh one takes the tag and assets from gh.
  std::string m = slurp(dest_ / "manifest.toml");
  // The number 19 is the length of the text transport = "https", quotes included, so exactly that
  // setting is exchanged.
  m.replace(m.find("transport = \"https\""), 19, "transport = \"gh\"");
  write(dest_ / "manifest.toml", m);
  write(src("v1.5.0") / "manifest.toml", manifest("1.5.0", "0.1.0", public_hex()));
  write(src("v1.5.0") / "run.sh", "echo 1.5.0\n");
  const std::string body = archive("v1.5.0");
  // The tag ends in a newline, as printed command output does, and has to be trimmed before it is
  // used as a directory name.
  write(store / "acme" / "relay" / "tag", "v1.5.0\n");
  write(store / "acme" / "relay" / "v1.5.0" / "adapter.qel", body);
  write(store / "acme" / "relay" / "v1.5.0" / "adapter.qel.sig", sign_hex(body));
  auto r = qel({"adapter", "update", "relay"}, env);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("ADAPTER_UPDATE_VERIFIED:relay: signature OK\n"), std::string::npos) << r.err;
  EXPECT_EQ(slurp(dest_ / "run.sh"), "echo 1.5.0\n");
  // The HTTP host received no request in the whole test, so the tag, the assets and the signatures
  // all came through gh.
  EXPECT_TRUE(host_.asked().empty());
}

// An adapter with a live endpoint is swapped in by the daemon; without one running the
// update fails and the installed tree stays.
TEST_F(AdapterReleaseUpdate, LiveAdapterIsSwappedByTheDaemon) {
  // Installed unsigned, so the release published next needs no signature and the test deals with
  // the swap alone.
  install(false);
  publish("1.3.0");
  // A hand-written endpoint record that names relay as its adapter is enough for the update to
  // treat the adapter as live; no session is running behind it.
  write(h_.t.home / "vunery" / "ep" / "info.json",
        R"({"id":"ep","started":"0","pid":0,"session_id":"","state":"live_agent","status":"online","adapter":"relay"})");
  const std::string live = "ADAPTER_UPDATE_LIVE:relay: live endpoint(s) or a supervised service \u2014 daemon-coordinated apply\n";

  // No daemon has been started in this home yet, so the update gets as far as applying and fails
  // on connecting to the broker.
  auto down = qel({"adapter", "update", "relay"});
  EXPECT_EQ(down.code, 1);
  EXPECT_NE(down.err.find(live + "ADAPTER_UPDATE_FAIL:relay: apply: connect broker: "), std::string::npos) << down.err;
  EXPECT_EQ(slurp(dest_ / "run.sh"), "echo one\n");
  // The tree staged for the daemon is removed again after the failure, so a later attempt starts
  // without it.
  EXPECT_FALSE(fs::exists(adapters_ / "_github" / "acme-relay.daemon-stage"));

  ASSERT_EQ(qel({"node", "start"}).code, 0);
  // The same command as before, with the daemon as the only difference, now completes and puts
  // 1.3.0 in place.
  auto r = qel({"adapter", "update", "relay"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find(live), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("ADAPTER_UPDATE_DONE:relay (re-registered)\n"), std::string::npos) << r.err;
  EXPECT_EQ(slurp(dest_ / "run.sh"), "echo 1.3.0\n");
  (void)qel({"node", "stop", "--force"});
}

}  // namespace
