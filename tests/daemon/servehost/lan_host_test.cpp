/*
 * Exercises the LAN bootstrap listener at three depths: plain functions that choose a port, parse
 * a path or render a page; handle_request and check_publishable called directly; and a running
 * listener reached over loopback sockets. Node builds a temporary state home with its own signing
 * key, and its stage, applied and spec calls prepare what start examines before it listens. http
 * then sends one request and parses the reply. The listener belongs to the whole process, so tests
 * that start it in this process hold a StopAtEnd, while the death test runs its own in a child
 * process.
 */
#include "daemon/servehost/lan_host.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/update/selfupdate.hpp"
#include "crypto/hashing.hpp"
#include "platform/clock.hpp"
#include "platform/threads.hpp"
#include "support/env.hpp"
#include "support/files.hpp"
#include "support/release_signer.hpp"
#include "support/temp_home.hpp"
#include "support/tools.hpp"
#include "wire/files/release_records.hpp"
#include "wire/mesh/mesh_records.hpp"

namespace qel::daemon::lanhost {
namespace {

namespace fs = std::filesystem;
namespace su = client::selfupdate;
namespace uv = client::update_verify;

const std::string kHost(kHostTriple);
const std::string kWin = "x86_64-pc-windows-msvc";
// Compared byte for byte with the body of replies to unknown paths, so a change to the served text
// has to be made here as well.
constexpr const char* kNotFound =
    "NOT_FOUND: the qel LAN bootstrap listener serves only /bin/<triple>/qel[.exe], its .release.json sidecar, and "
    "/install — no other resource exists on this port.\n";

// A state home with a signed update set of two triples staged, the binder being the
// host triple's artifact, and optionally recorded as applied.
struct Node {
  test::TempHome home{"qel-lan"};
  test::ReleaseSigner signer;
  std::string host_bytes = "host-binary-v5";
  std::string win_bytes = "windows-binary-v5";
  fs::path binder;
  wire::SignedRelease envelope;

  fs::path releases() const { return home.path() / "releases"; }
  // Reads the trust file afresh on each call, so a test that changes the trusted signer after
  // building the Node sees the change in the next keys() or spec().
  uv::TrustedKeySet keys() const {
    return uv::load_trusted_keys(home.path() / "identity" / "release-keys.json", 0, platform::clock::now_ms());
  }
  // Maps each triple to a pair of artifact name and bytes. The metadata uses the whole pair, while
  // staging gets just the bytes. ASSERT_TRUE returns from this helper alone, so a failed staging
  // is recorded but the calling test carries on.
  void stage(std::uint64_t version, std::map<std::string, std::pair<std::string, std::string>> arts) {
    test::SetSpec spec;
    spec.version = version;
    spec.artifacts = arts;
    std::string meta = test::set_metadata(spec, signer.key_id);
    // The signature covers this exact metadata string, so the envelope must keep the same text;
    // formatting the JSON again would invalidate it. The member remembers the last staged release
    // for later comparison with the sidecar.
    envelope = {meta, signer.sign_hex(meta)};
    std::map<std::string, std::string> bins;
    for (auto& [t, a] : arts) bins[t] = a.second;
    ASSERT_TRUE(su::stage_update_set(releases(), wire::SignedUpdateSet::of(envelope), bins));
  }
  void applied(std::uint64_t version) {
    ASSERT_TRUE(su::write_applied_state(releases(), {wire::applied::Applied{version}}));
  }
  // Trusts the signer and writes the binder but stages nothing, so a fresh Node is one that start
  // refuses until standard() or stage() and applied() have run.
  Node() {
    signer.trust_in(home.path());
    binder = home.write("bin/qel", host_bytes);
  }
  void standard() {
    // The host artifact has the same bytes as the binder, which lets the running binary match the
    // staged digest. Giving either side other bytes turns the offer into a sha mismatch.
    stage(5, {{kHost, {"qel-linux", host_bytes}}, {kWin, {"qel.exe", win_bytes}}});
    applied(5);
  }
  StartSpec spec(std::uint16_t port = 0) const {
    StartSpec s;
    s.home = home.path();
    // Port 0 lets the system pick a free port, so tests can run side by side; the real number then
    // has to be read from the port that start returns.
    s.port = port;
    s.keys = keys();
    s.binder = binder.string();
    s.bind_ip = "127.0.0.1";
    return s;
  }
};

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

// One request on its own connection to `to` (127.0.0.1 by default), read to the end (bounded).
std::optional<Reply> http(std::uint16_t port, const std::string& method, const std::string& target,
                          const char* to = "127.0.0.1") {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  // Each send or receive gives up after 20 seconds, so a listener that stops answering ends the
  // read loop below instead of hanging the test run.
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, to, &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  // The read loop does not look at Content-Length and takes the end of the connection as the end
  // of the reply. Without Connection: close, a server that keeps connections open would hold each
  // request until the receive timeout.
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (method == "POST") req += "Content-Length: 2\r\nContent-Type: text/plain\r\n\r\nhi";
  else req += "\r\n";
  (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string raw;
  char buf[65536];
  for (;;) {
    auto n = ::recv(fd, buf, sizeof buf, 0);
    // Zero means the peer closed and a negative value means an error or a timeout. Both end the
    // read, and whatever has arrived by then is parsed.
    if (n <= 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  auto head_end = raw.find("\r\n\r\n");
  // A reply without a complete head counts as no reply, the same result as a refused connection,
  // so callers check the optional before reading the status.
  if (head_end == std::string::npos) return std::nullopt;
  Reply r;
  std::string head = raw.substr(0, head_end);
  r.body = raw.substr(head_end + 4);
  std::size_t line_end = head.find("\r\n");
  std::string status_line = head.substr(0, line_end);
  // Takes the three characters after the first space: in "HTTP/1.1 200 OK" the space is at index
  // 8, so characters 9 to 11 give 200.
  r.status = std::stoi(status_line.substr(status_line.find(' ') + 1, 3));
  // A head with just a status line has no line break, so the index starts at the end and the
  // header loop is skipped. Otherwise it starts past the two bytes of the break.
  std::size_t i = line_end == std::string::npos ? head.size() : line_end + 2;
  while (i < head.size()) {
    auto e = head.find("\r\n", i);
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(i, e - i);
    if (auto c = line.find(':'); c != std::string::npos) {
      std::string name = line.substr(0, c);
      for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      std::string value = line.substr(c + 1);
      // Drops the spaces after the colon, so " text/plain" becomes "text/plain". For a value that
      // is empty or all spaces the search returns npos and the erase leaves an empty string.
      value.erase(0, value.find_first_not_of(' '));
      // A header that is sent twice keeps its last value.
      r.headers[name] = value;
    }
    i = e + 2;
  }
  return r;
}

// Stops whatever listener a test left up.
struct StopAtEnd {
  // Runs from a destructor because a failing ASSERT returns from the test early. A listener left
  // up would make the next start answer already_up with the old port. Calling stop with nothing
  // running is harmless: it just reports false.
  ~StopAtEnd() { (void)stop(); }
};

// A usable variable wins over the configured port, and 5470 is the last resort. Surrounding
// whitespace and a leading plus are accepted, so "\t+8080\n" gives 8080. Text that is empty,
// signed minus, trailed by letters or outside 1 to 65535 is passed over, so "65536" over 7000
// gives 7000. Zero differs by source: ignored in the variable, but kept when configured, where it
// asks for any free port.
TEST(LanBootstrapPort, VariableThenConfigThenDefault) {
  struct Case {
    std::optional<std::uint16_t> configured;
    std::optional<std::string> env;
    std::uint16_t want;
  };
  const std::vector<Case> cases = {
      {std::nullopt, " 8080 ", 8080}, {std::nullopt, "+8080", 8080}, {std::nullopt, "\t+8080\n", 8080},
      {7000, "0", 7000},              {7000, "65536", 7000},         {7000, "80a", 7000},
      {7000, "", 7000},               {7000, "+", 7000},             {7000, "-80", 7000},
      {std::nullopt, "0", 5470},      {std::nullopt, "65536", 5470}, {std::nullopt, "80a", 5470},
      {std::nullopt, std::nullopt, 5470}, {0, std::nullopt, 0},      {7000, std::nullopt, 7000},
      {7000, "65535", 65535},
  };
  // The string_view points into the string held by the cases table, which outlives the call.
  for (const auto& c : cases)
    EXPECT_EQ(resolve_port(c.configured, c.env ? std::optional<std::string_view>(*c.env) : std::nullopt), c.want)
        << (c.env ? *c.env : "(unset)") << " over " << (c.configured ? std::to_string(*c.configured) : "none");
}

// An empty LanRoute stands for not found. Query strings, a doubled leading slash and a trailing
// slash after /install are tolerated, but matching is case sensitive. The file name must fit the
// triple: qel.exe for the Windows one and qel for the others, so a mismatched pair is not found
// even when the triple itself is well formed. Dots, dashes and underscores are allowed in a
// triple; a space, %20 or a plus is not.
TEST(LanRoutes, PathsMapToWhatIsServed) {
  struct Case {
    const char* path;
    LanRoute want;
  };
  const std::vector<Case> cases = {
      {"/install", {RouteKind::InstallIndex, ""}},
      {"/install/", {RouteKind::InstallIndex, ""}},
      {"//install", {RouteKind::InstallIndex, ""}},
      {"/install?x=1&y", {RouteKind::InstallIndex, ""}},
      {"/INSTALL", {}},
      {"/", {}},
      {"", {}},
      {"/install/x86_64-unknown-linux-gnu", {RouteKind::InstallPage, "x86_64-unknown-linux-gnu"}},
      {"/install/a/b", {}},
      {"/bin/x86_64-unknown-linux-gnu/qel", {RouteKind::Binary, "x86_64-unknown-linux-gnu"}},
      {"/bin/x86_64-unknown-linux-gnu/qel.release.json", {RouteKind::Sidecar, "x86_64-unknown-linux-gnu"}},
      {"/bin/x86_64-unknown-linux-gnu/qel.exe", {}},
      {"/bin/x86_64-pc-windows-msvc/qel.exe", {RouteKind::Binary, "x86_64-pc-windows-msvc"}},
      {"/bin/x86_64-pc-windows-msvc/qel.exe.release.json", {RouteKind::Sidecar, "x86_64-pc-windows-msvc"}},
      {"/bin/x86_64-pc-windows-msvc/qel", {}},
      {"/bin/x86_64-unknown-linux-gnu/QEL", {}},
      {"/BIN/x86_64-unknown-linux-gnu/qel", {}},
      {"/bin/bad triple/qel", {}},
      {"/bin/bad%20triple/qel", {}},
      {"/bin/a+b/qel", {}},
      {"/bin/a_b.c-d/qel", {RouteKind::Binary, "a_b.c-d"}},
      {"/bin/x86_64-unknown-linux-gnu/qel/extra", {}},
      {"/bin/x86_64-unknown-linux-gnu", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(route(c.path), c.want) << c.path;
}

TEST(LanBaseUrl, AnIpv4AddressAndThePort) {
  const std::string url = base_url(5470);
  ASSERT_TRUE(url.starts_with("http://")) << url;
  ASSERT_TRUE(url.ends_with(":5470")) << url;
  const std::string ip = url.substr(7, url.size() - 7 - 5);
  in_addr parsed{};
  // inet_pton returns 1 just for a dotted IPv4 address, so a host name in the URL fails here.
  EXPECT_EQ(::inet_pton(AF_INET, ip.c_str(), &parsed), 1) << url;
}

// A network namespace of the test's own, with no route out: base_url run on a thread
// that entered it.
class LanBaseUrlNoRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = test::missing_tool({"ip"})) GTEST_SKIP() << *why;
    // The process id keeps test processes running at the same time from colliding on one namespace
    // name.
    ns_ = "qellan" + std::to_string(::getpid());
    if (std::system((test::tool("ip") + " netns add " + ns_ + " >/dev/null 2>&1").c_str()) != 0)
      GTEST_SKIP() << "network namespaces cannot be made here";
    // Set once the namespace exists, because TearDown also runs after a skipped SetUp and must not
    // delete a namespace this test did not create.
    made_ = true;
    // A new namespace starts with its loopback interface down.
    ASSERT_TRUE(in_ns(test::tool("ip") + " link set lo up"));
  }
  void TearDown() override {
    if (made_) (void)std::system((test::tool("ip") + " netns del " + ns_ + " >/dev/null 2>&1").c_str());
  }
  bool in_ns(const std::string& cmd) const {
    return std::system((test::tool("ip") + " netns exec " + ns_ + " " + cmd + " >/dev/null 2>&1").c_str()) == 0;
  }
  std::string url_in_ns() const {
    std::string url;
    // setns moves just the calling thread into the namespace. Doing it on a short-lived thread
    // leaves the rest of the process, and the tests that follow, on the normal network. If the
    // open or setns fails, the URL stays empty and the caller's comparison fails.
    std::thread t([&] {
      const int fd = ::open(("/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return;
      if (::setns(fd, CLONE_NEWNET) == 0) url = base_url(5470);
      ::close(fd);
    });
    t.join();
    return url;
  }
  std::string ns_;
  bool made_ = false;
};

// No default route (an isolated LAN): never 0.0.0.0, which no machine can reach.
TEST_F(LanBaseUrlNoRoute, NamesAnInterfaceAddressOrLoopback) {
  EXPECT_EQ(url_in_ns(), "http://127.0.0.1:5470");
  ASSERT_TRUE(in_ns("ip link add v0 type veth peer name v1"));
  ASSERT_TRUE(in_ns("ip addr add 10.79.7.5/24 dev v0"));
  // A veth end has a carrier only when its peer is up too, so both ends are raised before the
  // second check.
  ASSERT_TRUE(in_ns("ip link set v1 up"));
  ASSERT_TRUE(in_ns("ip link set v0 up"));
  EXPECT_EQ(url_in_ns(), "http://10.79.7.5:5470");
}

// A state with invented digests and no files behind it, enough for pages and sidecars. A request
// for a binary therefore gets as far as the offer's list and then reports the artifact as missing.
LanListenerState sample_state() {
  LanListenerState st;
  st.base_url = "http://10.0.0.7:5470";
  st.port = 5470;
  st.offer.host_triple = kHost;
  st.offer.digests = {{kHost, std::string(64, 'a')}, {kWin, std::string(64, 'b')}};
  st.offer.sidecar = "{}";
  return st;
}

TEST(LanPages, IndexAndInstallPagesAreExact) {
  const auto st = sample_state();
  const std::string a(64, 'a'), b(64, 'b');
  // Triples are listed in sorted order, so "x86_64-pc" comes before "x86_64-unknown" although the
  // latter is the host. The start result orders them differently, with the host first.
  EXPECT_EQ(index_page(st),
            "# qel bootstrap — pick YOUR platform's triple (this page never guesses it)\n"
            "#\n"
            "http://10.0.0.7:5470/install/x86_64-pc-windows-msvc\n"
            "http://10.0.0.7:5470/install/x86_64-unknown-linux-gnu\n"
            "#\n"
            "# Each page carries that triple's sha256 and the install one-liner.\n");
  EXPECT_EQ(install_page(st, kHost),
            "# qel bootstrap — x86_64-unknown-linux-gnu\n"
            "#\n"
            "# 1. download the binary and its provenance sidecar:\n"
            "curl -fsSLO http://10.0.0.7:5470/bin/x86_64-unknown-linux-gnu/qel\n"
            "curl -fsSLO http://10.0.0.7:5470/bin/x86_64-unknown-linux-gnu/qel.release.json\n"
            "chmod +x ./qel\n"
            "#\n"
            "# The sidecar verifies only where its signing key (its key_id) is trusted: on a machine that does not\n"
            "# trust it yet, add it to identity/release-keys.json in the state home (QEL_HOME) first, or step 2\n"
            "# answers INSTALL_REFUSED:SidecarUntrusted.\n"
            "#\n"
            "# 2. install it, refusing anything but these exact bytes:\n"
            "./qel install --expect-sha256 " + a + " --release-json ./qel.release.json\n"
            "#\n"
            "# The install prints the sha256 of what you downloaded BEFORE it verifies.\n"
            "# Compare that line against the serving machine's own start line:\n"
            "#   sha256 x86_64-unknown-linux-gnu " + a + "\n"
            "# Two machines, one LAN, one human comparing two lines — that is the anchor.\n");
  EXPECT_EQ(install_page(st, kWin),
            "# qel bootstrap — x86_64-pc-windows-msvc\n"
            "#\n"
            "# 1. download the binary and its provenance sidecar:\n"
            "Invoke-WebRequest -Uri http://10.0.0.7:5470/bin/x86_64-pc-windows-msvc/qel.exe -OutFile .\\qel.exe\n"
            "Invoke-WebRequest -Uri http://10.0.0.7:5470/bin/x86_64-pc-windows-msvc/qel.exe.release.json -OutFile "
            ".\\qel.exe.release.json\n"
            "#\n"
            "# The sidecar verifies only where its signing key (its key_id) is trusted: on a machine that does not\n"
            "# trust it yet, add it to identity/release-keys.json in the state home (QEL_HOME) first, or step 2\n"
            "# answers INSTALL_REFUSED:SidecarUntrusted.\n"
            "#\n"
            "# 2. install it, refusing anything but these exact bytes:\n"
            ".\\qel.exe install --expect-sha256 " + b + " --release-json .\\qel.exe.release.json\n"
            "#\n"
            "# The install prints the sha256 of what you downloaded BEFORE it verifies.\n"
            "# Compare that line against the serving machine's own start line:\n"
            "#   sha256 x86_64-pc-windows-msvc " + b + "\n"
            "# Two machines, one LAN, one human comparing two lines — that is the anchor.\n");
}

TEST(LanRequests, MethodsAndRoutesAnswerWithTheirTexts) {
  const auto st = sample_state();
  auto post = handle_request("POST", "/install", st);
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.body, "GET only\n");
  ASSERT_EQ(post.headers.size(), 1u);
  EXPECT_EQ(post.headers[0], (std::pair<std::string, std::string>{"allow", "GET, HEAD"}));
  // The method is judged before the path, so an unknown path with DELETE gives 405 rather than
  // 404.
  EXPECT_EQ(handle_request("DELETE", "/nothing", st).status, 405);

  // A well-formed triple that is not on offer gets its own 404 text naming the triple and the
  // reason, unlike a path that matches no route, which gets the general text.
  auto missing = handle_request("GET", "/install/aarch64-apple-darwin", st);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "LAN_BOOTSTRAP_TRIPLE_UNAVAILABLE:aarch64-apple-darwin:missing\n");
  EXPECT_EQ(missing.content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(handle_request("GET", "/bin/aarch64-apple-darwin/qel", st).body,
            "LAN_BOOTSTRAP_TRIPLE_UNAVAILABLE:aarch64-apple-darwin:missing\n");
  EXPECT_EQ(handle_request("GET", "/bin/aarch64-apple-darwin/qel.release.json", st).body,
            "LAN_BOOTSTRAP_TRIPLE_UNAVAILABLE:aarch64-apple-darwin:missing\n");
  // Listed, but nothing staged under the releases directory of this state.
  EXPECT_EQ(handle_request("GET", "/bin/x86_64-unknown-linux-gnu/qel", st).body,
            "LAN_BOOTSTRAP_TRIPLE_UNAVAILABLE:x86_64-unknown-linux-gnu:missing\n");
  auto nf = handle_request("GET", "/INSTALL", st);
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.body, kNotFound);
  EXPECT_EQ(handle_request("GET", "", st).body, kNotFound);

  // HEAD keeps the status and content type of the matching GET and drops the body.
  auto head = handle_request("HEAD", "/install", st);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(head.body, "");
  // The sidecar comes from the offer held in memory, so it is served even though this state has no
  // staged files. One signed envelope covers the whole set, so the Windows path returns the same
  // sidecar as the host's.
  auto sidecar = handle_request("GET", "/bin/x86_64-pc-windows-msvc/qel.exe.release.json", st);
  EXPECT_EQ(sidecar.status, 200);
  EXPECT_EQ(sidecar.content_type, "application/json");
  EXPECT_EQ(sidecar.body, "{}");
}

TEST(LanPublishability, OnlyTheVerifiedAppliedRunningReleaseIsOffered) {
  struct Case {
    const char* name;
    std::function<void(Node&)> setup;
    std::string want;  // "" publishes
  };
  const std::vector<Case> cases = {
      {"nothing staged", [](Node&) {}, std::string(kUnsignedExe)},
      {"binder unreadable", [](Node& n) { n.standard(); fs::remove(n.binder); }, std::string(kUnsignedExe)},
      {"untrusted signer",
       [](Node& n) {
         n.standard();
         // The set is staged under the Node's own signer first and the home's trust is changed
         // afterwards, so the signature itself is sound but its key is no longer trusted.
         test::ReleaseSigner other;
         other.trust_in(n.home.path());
       },
       std::string(kUnsignedExe)},
      {"no artifact for the host triple",
       [](Node& n) {
         n.stage(5, {{kWin, {"qel.exe", n.win_bytes}}});
         n.applied(5);
       },
       std::string(kUnsignedExe)},
      {"running another binary",
       [](Node& n) {
         n.standard();
         test::put(n.binder, "something else");
       },
       std::string(kShaMismatch)},
      {"staged release failed its trial here",
       [](Node& n) {
         // The binder still holds the v5 bytes, so it cannot match the staged v6. The rollback
         // record is what lets the error explain the mismatch instead of just reporting it.
         n.stage(6, {{kHost, {"qel", "the failed candidate"}}});
         ASSERT_TRUE(su::write_applied_state(n.releases(), {wire::applied::RolledBack{6, 5, "/old/qel"}}));
       },
       std::string(kShaMismatch) + ": staged v6 failed its trial here (quarantined); this node runs v5, whose "
                                   "signed release is no longer staged"},
      {"staged but never applied", [](Node& n) { n.stage(5, {{kHost, {"qel", n.host_bytes}}}); },
       std::string(kSetNotApplied)},
      {"applied another version",
       [](Node& n) {
         // The bytes match here; just the recorded version differs, 4 against the staged 5. A
         // matching digest alone is therefore not enough to publish.
         n.stage(5, {{kHost, {"qel", n.host_bytes}}});
         n.applied(4);
       },
       std::string(kSetNotApplied)},
      {"apply still pending",
       [](Node& n) {
         n.stage(5, {{kHost, {"qel", n.host_bytes}}});
         // A pending apply of the very same version does not count as applied.
         ASSERT_TRUE(su::write_applied_state(n.releases(), {wire::applied::AppliedPending{5, "x", 1, {}}}));
       },
       std::string(kSetNotApplied)},
      {"published", [](Node& n) { n.standard(); }, ""},
  };
  for (const auto& c : cases) {
    // Each case gets a new home and key, so no staged set, trust change or applied record carries
    // over.
    Node n;
    c.setup(n);
    auto offer = check_publishable(n.binder.string(), n.releases(), n.keys());
    if (!c.want.empty()) {
      ASSERT_FALSE(offer) << c.name;
      EXPECT_EQ(offer.error(), c.want) << c.name;
      continue;
    }
    ASSERT_TRUE(offer) << c.name << ": " << offer.error();
    EXPECT_EQ(offer->host_triple, kHost);
    EXPECT_EQ(offer->applied_version, 5u);
    EXPECT_EQ(offer->digests, (std::map<std::string, std::string>{{kHost, crypto::hashing::sha256_hex(n.host_bytes)},
                                                                  {kWin, crypto::hashing::sha256_hex(n.win_bytes)}}));
    // Two members, two-space indentation, no line feed after the brace.
    EXPECT_EQ(offer->sidecar,
              test::ReleaseSigner::envelope_with(n.envelope.metadata_json, n.envelope.signature_hex));
  }
}

// How many of this process's threads bear the listener's name (cut to 15 bytes; its
// workers inherit it).
std::size_t lan_threads() {
  std::size_t n = 0;
  // Threads may end while the directory is being walked. The error code form avoids an exception,
  // and a comm file that has gone yields an empty name that is not counted.
  std::error_code ec;
  for (fs::directory_iterator it("/proc/self/task", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::ifstream comm(it->path() / "comm");
    std::string name;
    std::getline(comm, name);
    // Linux keeps 15 bytes of a thread name, so the 17 characters of "qel-lan-bootstrap" appear as
    // "qel-lan-bootstr"; comparing with the full name would count nothing.
    n += name == std::string("qel-lan-bootstrap").substr(0, 15) ? 1 : 0;
  }
  return n;
}

// A listener nobody stopped is the process's: its end (as a main that returns) stops the
// listener and joins its thread.
TEST(LanListenerDeathTest, TheProcessEndStopsAndJoinsARunningListener) {
  // This style runs the test binary anew for the child instead of carrying on from a bare fork,
  // which would copy just the calling thread of a process that may have others.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child exits with 2 when the listener did not come up, 0 when its threads are gone and its
  // port no longer answers, and 1 otherwise. Checking for threads before the stop keeps the later
  // count of zero from passing for the wrong reason.
  EXPECT_EXIT(
      {
        ::alarm(60);  // a join that hangs fails the test rather than holding it
        Node n;
        n.standard();
        auto up = start(n.spec(0));
        if (!up || lan_threads() == 0) std::_Exit(2);
        platform::threads::process_crew().stop();
        platform::threads::process_crew().join();
        std::_Exit(lan_threads() == 0 && !http(up->port, "GET", "/install") ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(LanListener, ServesOverHttpUntilStoppedAndFreesItsPort) {
  StopAtEnd cleanup;
  Node n;
  n.standard();
  auto up = start(n.spec(0));
  ASSERT_TRUE(up) << up.error();
  ASSERT_NE(up->port, 0);
  const std::uint16_t port = up->port;
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(up->url, base + "/install");
  EXPECT_FALSE(up->already_up);
  EXPECT_EQ(up->binder, n.binder.string());
  const std::string host_sha = crypto::hashing::sha256_hex(n.host_bytes);
  const std::string win_sha = crypto::hashing::sha256_hex(n.win_bytes);
  // The host triple first, then the others in order.
  EXPECT_EQ(up->shas, (std::vector<std::pair<std::string, std::string>>{{kHost, host_sha}, {kWin, win_sha}}));

  // A second start answers the first listener, whatever port it asks for.
  auto again = start(n.spec(1));
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->already_up);
  EXPECT_EQ(again->port, port);
  auto st = status();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->already_up);
  EXPECT_EQ(st->port, port);

  // The query string does not take part in routing, so this is the plain index.
  auto index = http(port, "GET", "/install?from=lan");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);
  EXPECT_EQ(index->headers["content-type"], "text/plain; charset=utf-8");
  EXPECT_EQ(index->body, "# qel bootstrap — pick YOUR platform's triple (this page never guesses it)\n#\n" + base +
                             "/install/x86_64-pc-windows-msvc\n" + base +
                             "/install/x86_64-unknown-linux-gnu\n#\n"
                             "# Each page carries that triple's sha256 and the install one-liner.\n");
  auto page = http(port, "GET", "/install/" + kHost);
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find("curl -fsSLO " + base + "/bin/" + kHost + "/qel\n"), std::string::npos) << page->body;
  EXPECT_NE(page->body.find("#   sha256 " + kHost + " " + host_sha + "\n"), std::string::npos);

  auto bin = http(port, "GET", "/bin/" + kHost + "/qel");
  ASSERT_TRUE(bin);
  EXPECT_EQ(bin->status, 200);
  EXPECT_EQ(bin->headers["content-type"], "application/octet-stream");
  EXPECT_EQ(bin->body, n.host_bytes);
  auto win = http(port, "GET", "/bin/" + kWin + "/qel.exe");
  ASSERT_TRUE(win);
  EXPECT_EQ(win->body, n.win_bytes);
  auto head = http(port, "HEAD", "/bin/" + kHost + "/qel");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->headers["content-type"], "application/octet-stream");
  EXPECT_EQ(head->body, "");
  auto side = http(port, "GET", "/bin/" + kHost + "/qel.release.json");
  ASSERT_TRUE(side);
  EXPECT_EQ(side->status, 200);
  EXPECT_EQ(side->headers["content-type"], "application/json");
  EXPECT_EQ(side->body, n.envelope.to_pretty_json());
  auto sidecar_read = wire::SignedRelease::from_json(side->body);
  ASSERT_TRUE(sidecar_read);
  EXPECT_EQ(*sidecar_read, n.envelope);

  auto post = http(port, "POST", "/install");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);
  EXPECT_EQ(post->headers["allow"], "GET, HEAD");
  EXPECT_EQ(post->body, "GET only\n");
  for (const char* path : {"/INSTALL", "/bin/x86_64-unknown-linux-gnu/qel.exe", "/bin/bad%20triple/qel", "/"}) {
    auto r = http(port, "GET", path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 404) << path;
    EXPECT_EQ(r->body, kNotFound) << path;
  }

  // An artifact changed after start is refused rather than served.
  test::put(su::staged_artifact_path(n.releases(), kHost), "tampered");
  auto changed = http(port, "GET", "/bin/" + kHost + "/qel");
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->status, 404);
  EXPECT_EQ(changed->body, "LAN_BOOTSTRAP_TRIPLE_UNAVAILABLE:" + kHost + ":sha-mismatch\n");

  auto stopped = stop();
  // The outer result tells whether stop itself worked; the inner bool tells whether there was a
  // listener to stop. A second stop is therefore a success holding false.
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(*stopped);
  EXPECT_EQ(status(), std::nullopt);
  auto none = stop();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // Its port comes free once the listener has ended; a later start checks the release
  // again, so it is restored first.
  test::put(su::staged_artifact_path(n.releases(), kHost), n.host_bytes);
  // The result type needs a starting value; an error makes the final assertion fail with a
  // readable message if no attempt is ever made.
  qel::Result<wire::serve::res::LanUp, std::string> back = std::unexpected(std::string("not tried"));
  // The port may still be held just after stop, so start is retried every 50 milliseconds for up
  // to 20 seconds, and the last error is what the assertion prints.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    back = start(n.spec(port));
    if (back) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->port, port);
  // Shows that this is a new listener on the old port and not the first one still answering.
  EXPECT_FALSE(back->already_up);
}

// Listening on every interface, each page names the address its request came to: the
// one the other machine reached, whatever the routing table says.
TEST(LanListener, PagesNameTheAddressTheRequestCameTo) {
  StopAtEnd cleanup;
  Node n;
  n.standard();
  auto spec = n.spec(0);
  spec.bind_ip = "0.0.0.0";
  auto up = start(spec);
  ASSERT_TRUE(up) << up.error();
  EXPECT_EQ(up->url.find("0.0.0.0"), std::string::npos) << up->url;
  const std::string port = std::to_string(up->port);
  for (const char* to : {"127.0.0.1", "127.0.0.2"}) {
    SCOPED_TRACE(to);
    const std::string base = std::string("http://") + to + ":" + port;
    auto index = http(up->port, "GET", "/install", to);
    ASSERT_TRUE(index);
    EXPECT_NE(index->body.find(base + "/install/" + kHost + "\n"), std::string::npos) << index->body;
    auto page = http(up->port, "GET", "/install/" + kHost, to);
    ASSERT_TRUE(page);
    EXPECT_NE(page->body.find("curl -fsSLO " + base + "/bin/" + kHost + "/qel\n"), std::string::npos) << page->body;
  }
}

TEST(LanPages, TheRequestsAddressNamesThePagesBase) {
  const auto st = sample_state();
  struct Case {
    std::string local, base;
  };
  // An IPv4 address mapped into IPv6 is reduced to its dotted form, and a real IPv6 address gets
  // the brackets a URL needs before the port. Empty, wildcard and unparsable addresses name
  // nothing a client could reach, so they fall back to the state's base_url.
  const std::vector<Case> cases = {
      {"10.79.7.1", "http://10.79.7.1:5470"},
      {"::ffff:10.79.7.1", "http://10.79.7.1:5470"},
      {"fd00::5", "http://[fd00::5]:5470"},
      {"", st.base_url},
      {"0.0.0.0", st.base_url},
      {"::", st.base_url},
      {"not an address", st.base_url},
  };
  for (const auto& c : cases) EXPECT_EQ(request_base_url(st, c.local), c.base) << c.local;
  EXPECT_NE(handle_request("GET", "/install/" + kHost, st, "10.79.7.1").body.find("curl -fsSLO http://10.79.7.1:5470/bin/"),
            std::string::npos);
}

TEST(LanListener, RefusalsLeaveItDown) {
  StopAtEnd cleanup;
  Node n;
  // Nothing is staged yet, so the release check refuses the start.
  auto refused = start(n.spec(0));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kUnsignedExe);
  EXPECT_EQ(status(), std::nullopt);

  // With a publishable release in place, the next refusal can come just from the port.
  n.standard();
  // A port another socket holds.
  int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port field is still zero, so the system picks one, and getsockname below reads back which.
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::uint16_t taken = ntohs(a.sin_port);
  auto busy = start(n.spec(taken));
  ::close(holder);
  // Checked after the holder is closed, so a failed assertion does not leave that socket open.
  ASSERT_FALSE(busy);
  // Just the start of the text is compared, since the system's own reason follows the port number.
  EXPECT_TRUE(busy.error().starts_with("LAN_BOOTSTRAP_BIND_FAIL: port " + std::to_string(taken) + ": ")) << busy.error();
  EXPECT_EQ(status(), std::nullopt);
}

TEST(LanServeRequests, StopAndStatusWithNothingRunning) {
  // The explicit stop that follows puts the process into the down state whatever ran before, as
  // both answers below depend on it.
  StopAtEnd cleanup;
  (void)stop();
  namespace serve = wire::serve;
  // Through answer, stopping nothing is an ordinary LanStopped result with a reason text, where
  // stop() itself returns false. A status request gets the identical result.
  EXPECT_EQ(answer(serve::ServeRequest{serve::req::LanStop{}}),
            serve::ServeResult{serve::res::LanStopped{std::string("LAN_BOOTSTRAP_NOT_UP")}});
  EXPECT_EQ(answer(serve::ServeRequest{serve::req::LanStatus{}}),
            serve::ServeResult{serve::res::LanStopped{std::string("LAN_BOOTSTRAP_NOT_UP")}});
  // No release in this home: the bootstrap is refused with the reason.
  test::TempHome home("qel-lan");
  // The refusal arrives as a LanRefused result with the same text that start gives as its error
  // for a home with nothing staged.
  auto r = answer(serve::ServeRequest{serve::req::LanBootstrap{std::uint16_t{0}}});
  EXPECT_EQ(r, serve::ServeResult{serve::res::LanRefused{std::string(kUnsignedExe)}});
}

}  // namespace
}  // namespace qel::daemon::lanhost
