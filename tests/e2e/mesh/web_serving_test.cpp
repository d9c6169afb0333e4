// The node's web across two real daemons on one machine: an attachment one node sends
// is fetched on its own loopback and on the other node through that node's docs
// listener, byte for byte and by range; a served path is listed, fetched across and
// removed; message pages and docs render in a real browser when one is installed.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <regex>
#include <thread>

#include "client/serve_host.hpp"
#include "e2e/mesh/mesh_daemons.hpp"
#include "store/trust/roster.hpp"
#include "support/files.hpp"
#include "support/loopback_http.hpp"

namespace qel::e2e::cross {
namespace {

// One request on its own connection to 127.0.0.1:`port`, read to the end.
qel::test::HttpGot http_get(std::uint16_t port, const std::string& path, const std::string& extra = "") {
  auto g = qel::test::loopback_get(port, path, 30s, extra);
  // A chunked body is put back together.
  if (g.head.find("Transfer-Encoding: chunked") != std::string::npos) {
    std::string joined, rest = g.body;
    for (;;) {
      auto nl = rest.find("\r\n");
      if (nl == std::string::npos) break;
      const auto len = std::stoul(rest.substr(0, nl), nullptr, 16);
      if (len == 0) break;
      joined += rest.substr(nl + 2, len);
      rest = rest.substr(nl + 2 + len + 2);
    }
    g.body = joined;
  }
  return g;
}

std::string random_bytes(std::size_t n) {
  std::mt19937 gen(7);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

class WebServing : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each daemon's docs listener on a port of its own: two homes never share 5474.
    for (auto* n : {&nodes_.a, &nodes_.b}) std::ofstream(n->home / "daemon.json") << R"({"relay": "disabled", "docs_port": 0})";
    // Each node knows the other as a member of "ops" under its label.
    member(nodes_.a, nodes_.b);
    member(nodes_.b, nodes_.a);
    nodes_.know_on_a({"bob"}, nodes_.b.label);
    know_endpoints(nodes_.b, nodes_.b, {"bob"}, nodes_.b.label);
    nodes_.perch_on_b("bob");
    fs::create_directories(nodes_.b.home / "docs");
    std::ofstream(nodes_.b.home / "docs" / "index.html")
        << "<!doctype html><title>qel docs</title><h1>Handbook</h1><a href=\"guide.html\">guide</a>";
    std::ofstream(nodes_.b.home / "docs" / "guide.html") << "<h1>Guide</h1>";
    std::string why;
    ASSERT_TRUE(nodes_.start(&why)) << why;
    a_port_ = port_of(nodes_.a);
    b_port_ = port_of(nodes_.b);
    ASSERT_NE(a_port_, 0);
    ASSERT_NE(b_port_, 0);
    ASSERT_NE(a_port_, b_port_);
  }
  void TearDown() override {
    nodes_.a.stop();
    nodes_.b.stop();
  }
  static void member(const MeshNode& on, const MeshNode& of) {
    store::RosterStore roster;
    roster.members.push_back(store::RosterEntry{of.id, "ops", of.label});
    ASSERT_TRUE(store::roster::save_at(on.home / "identity" / "roster.json", roster));
  }
  // The msg-id of a message waiting in `endpoint`'s spool on `n`; empty when none is.
  static std::string spooled_msg_id(const MeshNode& n, const std::string& endpoint) {
    std::string stored;
    for (auto name : {"spool.db", "spool.db-wal"}) stored += slurp(n.endpoint_dir(endpoint) / name);
    std::smatch m;
    if (!std::regex_search(stored, m, std::regex("msg-id=\"([A-Z2-7]{8,52})\""))) return "";
    return m[1].str();
  }
  static std::uint16_t port_of(const MeshNode& n) {
    auto p = client::servehost::query_docs_port("qel-daemon-seed-" + client::socket_hash_of(n.home) + ".sock");
    return p ? *p : 0;
  }
  Ran qel_on(const MeshNode& n, std::vector<std::string> args, const std::string& input = "") const {
    auto o = n.command(std::move(args));
    o.cwd = (n.home.parent_path()).string();
    return run_child(o, {input, true, true}, 60s);
  }

  MeshPair nodes_;
  std::uint16_t a_port_ = 0, b_port_ = 0;
};

TEST_F(WebServing, AnAttachmentIsTheSameBytesOnItsNodeAndThroughTheOthersListener) {
  const std::string bytes = random_bytes(200000);
  const auto file = nodes_.a.home.parent_path() / "note.bin";
  std::ofstream(file, std::ios::binary) << bytes;
  auto sent = qel_on(nodes_.a, {"send", "bob", "--attachment", file.string()}, "the note is attached");
  ASSERT_EQ(sent.code, 0) << sent.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(sent.err, m, std::regex("ATTACHED:note.bin: http://localhost:([0-9]+)(/\\S+)")))
      << sent.err;
  EXPECT_EQ(m[1].str(), std::to_string(a_port_));
  const std::string path = m[2].str();
  EXPECT_EQ(path, "/nodea/f/note.bin");

  auto local = http_get(a_port_, path);
  EXPECT_EQ(local.status, 200) << local.head;
  EXPECT_TRUE(local.body == bytes) << "local fetch differs: " << local.body.size() << " bytes";

  auto across = http_get(b_port_, path);
  EXPECT_EQ(across.status, 200) << across.head << across.body.substr(0, 300);
  EXPECT_TRUE(across.body == bytes) << "proxied fetch differs: " << across.body.size() << " bytes";

  auto part = http_get(b_port_, path, "Range: bytes=1000-1999\r\n");
  EXPECT_EQ(part.status, 206) << part.head;
  EXPECT_NE(part.head.find("bytes 1000-1999/200000"), std::string::npos) << part.head;
  EXPECT_TRUE(part.body == bytes.substr(1000, 1000));

  // The owner's redirect stays under its prefix; a name it does not serve is its 404.
  auto docs = http_get(b_port_, "/nodea/docs");
  EXPECT_EQ(docs.status, 302);
  EXPECT_NE(docs.head.find("/nodea/docs/"), std::string::npos) << docs.head;
  auto missing = http_get(b_port_, "/nodea/f/nothing-here");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "NOT_FOUND: served resource nothing-here\n");
  EXPECT_NE(nodes_.a.log().find("WEB_STREAM: stream="), std::string::npos) << nodes_.a.log();
}

// A process's resident memory in KiB, from /proc.
std::uint64_t rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
  return 0;
}

using test::SlowReader;

TEST_F(WebServing, SlowReadersOfALargeProxiedFileCostTheProxyingDaemonABoundedAmountEach) {
  const std::string bytes = random_bytes(32u << 20);
  const auto file = nodes_.b.home.parent_path() / "big.bin";
  std::ofstream(file, std::ios::binary) << bytes;
  auto added = qel_on(nodes_.b, {"serve", "add", file.string(), "--as", "big.bin"});
  ASSERT_EQ(added.code, 0) << added.err;
  // Whole through the other node first (and A's proxy road warmed up).
  auto whole = http_get(a_port_, "/nodeb/f/big.bin");
  ASSERT_EQ(whole.status, 200) << whole.head;
  EXPECT_TRUE(whole.body == bytes) << "proxied fetch differs: " << whole.body.size() << " bytes";

  const pid_t a_pid = nodes_.a.proc->pid();
  const auto before = rss_kib(a_pid);
  ASSERT_GT(before, 0u);
  constexpr int kReaders = 8;
  std::vector<std::unique_ptr<SlowReader>> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.push_back(std::make_unique<SlowReader>(a_port_, "/nodeb/f/big.bin"));
    ASSERT_TRUE(readers.back()->read_some(4096)) << "reader " << i << " got its reply's start";
  }
  // They stop reading. A daemon that keeps what the owner sends passes a file's worth for
  // every two readers within a few seconds; a bounded one never does.
  std::uint64_t most = before;
  const std::uint64_t fault = before + kReaders * (16u << 10);
  (void)eventually([&] { return (most = std::max(most, rss_kib(a_pid))) > fault; }, 5s);
  RecordProperty("proxying_daemon_growth_kib", std::to_string(most - before));
  EXPECT_LT(most - before, std::uint64_t(kReaders) * (12u << 10))
      << "KiB grown by the proxying daemon while " << kReaders << " readers of 32 MiB stalled";

  // Then each reads everything and has every byte.
  std::vector<std::thread> drain;
  for (auto& r : readers) drain.emplace_back([&r] { (void)r->read_some(SIZE_MAX); });
  for (auto& t : drain) t.join();
  for (int i = 0; i < kReaders; ++i)
    EXPECT_TRUE(readers[i]->body() == bytes) << "reader " << i << " got " << readers[i]->body().size() << " bytes";
}

TEST_F(WebServing, AServedPathIsListedFetchedAcrossAndRemoved) {
  const auto file = nodes_.b.home.parent_path() / "shared.txt";
  std::ofstream(file) << "served from b\n";
  auto added = qel_on(nodes_.b, {"serve", "add", file.string(), "--as", "shared.txt"});
  ASSERT_EQ(added.code, 0) << added.err;
  EXPECT_NE(added.out.find(file.string() + " -> http://localhost:" + std::to_string(b_port_) + "/nodeb/f/shared.txt ["),
            std::string::npos)
      << added.out;
  auto listed = qel_on(nodes_.b, {"--json", "serve", "list"});
  ASSERT_EQ(listed.code, 0) << listed.err;
  auto rows = nlohmann::json::parse(listed.out);
  ASSERT_EQ(rows.size(), 1u) << listed.out;
  EXPECT_EQ(rows[0]["served_name"], "shared.txt");
  EXPECT_EQ(rows[0]["url"], "http://localhost:" + std::to_string(b_port_) + "/nodeb/f/shared.txt");
  EXPECT_TRUE(rows[0]["ttl_ms"].is_null());

  EXPECT_EQ(http_get(b_port_, "/nodeb/f/shared.txt").body, "served from b\n");
  auto across = http_get(a_port_, "/NodeB/f/shared.txt");
  EXPECT_EQ(across.status, 200) << across.head << across.body;
  EXPECT_EQ(across.body, "served from b\n");

  auto removed = qel_on(nodes_.b, {"serve", "rm", "shared.txt"});
  ASSERT_EQ(removed.code, 0) << removed.err;
  EXPECT_NE(removed.out.find("REMOVED: shared.txt ["), std::string::npos) << removed.out;
  EXPECT_EQ(http_get(b_port_, "/nodeb/f/shared.txt").status, 404);
  EXPECT_EQ(http_get(a_port_, "/nodeb/f/shared.txt").status, 404);
  EXPECT_EQ(qel_on(nodes_.b, {"serve", "list"}).out, "No served resources registered.\n");
  auto url = qel_on(nodes_.b, {"docs", "url"});
  EXPECT_EQ(url.code, 0) << url.err;
  EXPECT_EQ(url.out, "http://localhost:" + std::to_string(b_port_) + "/nodeb/docs/\n");
  EXPECT_TRUE(std::filesystem::exists(file)) << "the source is kept";

  // The desktop's opener decides what `qel docs` says: one that fails is no "Opened".
  const fs::path bin = nodes_.b.home.parent_path() / "opener-bin";
  fs::create_directories(bin);
  struct Opener {
    std::string script;
    int code;
    std::string out, err;
  };
  const Opener openers[] = {
      {"#!/bin/sh\nexit 0\n", 0, "Opened " + url.out, ""},
      {"#!/bin/sh\nexit 3\n", 1, "", "DOCS_OPEN_FAIL: xdg-open exited 3 \u2014 read them at " + url.out},
  };
  for (const auto& c : openers) {
    SCOPED_TRACE(c.script);
    qel::test::put(bin / "xdg-open", c.script);
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    auto o = nodes_.b.command({"docs"});
    o.cwd = nodes_.b.home.parent_path().string();
    o.env["PATH"] = bin.string() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    auto r = run_child(o, {"", true, true}, 60s);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

// Headless Chromium's rendering of `url`, or none with the reason it could not run.
std::optional<std::string> dump_dom(const fs::path& profile, const std::string& url, std::string* why) {
  std::vector<std::string> args = {"--headless",         "--disable-gpu",          "--no-first-run",
                                   "--disable-background-networking", "--disable-component-update",
                                   "--disable-sync",     "--user-data-dir=" + profile.string()};
  if (::geteuid() == 0) args.push_back("--no-sandbox");
  args.push_back("--dump-dom");
  args.push_back(url);
  platform::SpawnOptions o;
  o.program = "chromium";
  o.args = args;
  // Its crash reports and caches go by HOME, not the profile: the profile is its home too.
  o.env["HOME"] = profile.string();
  auto r = run_child(o, {std::nullopt, true, true}, 60s);
  if (r.code != 0) {
    *why = "chromium exited " + std::to_string(r.code) + ": " + r.err.substr(0, 400);
    return std::nullopt;
  }
  return r.out;
}

TEST_F(WebServing, AMessagePageAndTheDocsRenderInARealBrowser) {
  if (::system("command -v chromium >/dev/null 2>&1") != 0) GTEST_SKIP() << "chromium is not installed";
  const auto file = nodes_.b.home.parent_path() / "plan.txt";
  std::ofstream(file) << "the plan";
  // A message to a node-local endpoint, so both its index row and its spool are on B.
  auto sent = qel_on(nodes_.b, {"send", "bob", "--attachment", file.string()}, "ship it <today> & smile");
  ASSERT_EQ(sent.code, 0) << sent.err;
  const std::string id = spooled_msg_id(nodes_.b, "bob");
  ASSERT_FALSE(id.empty()) << sent.err;

  auto page = http_get(b_port_, "/nodeb/m/" + id);
  ASSERT_EQ(page.status, 200) << page.head << page.body;
  EXPECT_NE(page.head.find("text/html; charset=utf-8"), std::string::npos) << page.head;
  auto json = http_get(b_port_, "/nodeb/m/" + id + "?json");
  EXPECT_NE(json.head.find("application/json"), std::string::npos) << json.head;
  EXPECT_EQ(nlohmann::json::parse(json.body)["body"], "ship it <today> & smile") << json.body;

  test::TempDir profile{"qel-chromium"};
  std::string why;
  auto dom = dump_dom(profile.path(), "http://localhost:" + std::to_string(b_port_) + "/nodeb/m/" + id, &why);
  ASSERT_TRUE(dom) << why;
  EXPECT_NE(dom->find("<h1>Message " + id + "</h1>"), std::string::npos) << *dom;
  EXPECT_NE(dom->find("ship it &lt;today&gt; &amp; smile"), std::string::npos) << *dom;
  std::smatch link;
  ASSERT_TRUE(std::regex_search(*dom, link, std::regex("<a href=\"http://localhost:([0-9]+)(/[^\"]+)\">plan.txt</a>")))
      << *dom;
  // The attachment's link resolves to the file.
  EXPECT_EQ(http_get(static_cast<std::uint16_t>(std::stoi(link[1].str())), link[2].str()).body, "the plan");

  // The same page seen from A, through A's listener, and B's docs.
  auto far = dump_dom(profile.path(), "http://localhost:" + std::to_string(a_port_) + "/nodeb/m/" + id, &why);
  ASSERT_TRUE(far) << why;
  EXPECT_NE(far->find("ship it &lt;today&gt; &amp; smile"), std::string::npos) << *far;
  auto docs = dump_dom(profile.path(), "http://localhost:" + std::to_string(b_port_) + "/", &why);
  ASSERT_TRUE(docs) << why;
  EXPECT_NE(docs->find("<h1>Handbook</h1>"), std::string::npos) << *docs;
  EXPECT_NE(docs->find("href=\"guide.html\""), std::string::npos) << *docs;
  EXPECT_EQ(http_get(b_port_, "/nodeb/docs/guide.html").body, "<h1>Guide</h1>");
}

// What another user of the machine gets from `port`: curl run as that uid, its head and
// body as curl prints them.
Ran get_as(uid_t uid, std::uint16_t port, const std::string& path) {
  platform::SpawnOptions o;
  o.program = "setpriv";
  o.args = {"--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid), "--clear-groups", "curl", "-s",
            "-i", "--max-time", "20", "http://127.0.0.1:" + std::to_string(port) + path};
  return run_child(o, {std::nullopt, true, true}, 30s);
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Every local user shares the loopback listeners: another uid is refused on every road
// (a private file, a served folder, a message page, and the other node's content through
// this node), while the owner is served as before; each node logs the uid once.
TEST_F(WebServing, AnotherLocalUserIsRefusedOnEveryRoad) {
  constexpr uid_t kOther = 65534;
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  if (::system("command -v setpriv >/dev/null 2>&1 && command -v curl >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "setpriv or curl is not installed";
  const auto room = nodes_.b.home.parent_path() / "private";
  fs::create_directories(room / "box");
  fs::permissions(room, fs::perms::owner_all);
  std::ofstream(room / "kept.txt") << "the owner's secret\n";
  fs::permissions(room / "kept.txt", fs::perms::owner_read | fs::perms::owner_write);
  std::ofstream(room / "box" / "index.html") << "<h1>the owner's folder</h1>";
  std::ofstream(room / "box" / "inner.txt") << "inside the folder\n";
  ASSERT_EQ(qel_on(nodes_.b, {"serve", "add", (room / "kept.txt").string(), "--as", "kept.txt"}).code, 0);
  ASSERT_EQ(qel_on(nodes_.b, {"serve", "add", (room / "box").string(), "--as", "box"}).code, 0);
  auto sent = qel_on(nodes_.b, {"send", "bob"}, "a message for the owner's eyes");
  ASSERT_EQ(sent.code, 0) << sent.err;
  const std::string id = spooled_msg_id(nodes_.b, "bob");
  ASSERT_FALSE(id.empty()) << sent.err;

  struct Road {
    const char* name;
    std::uint16_t port;
    std::string path;
    std::string owners;  // what the owner's body holds
  };
  const Road roads[] = {
      {"a private file", b_port_, "/nodeb/f/kept.txt", "the owner's secret\n"},
      {"a served folder", b_port_, "/nodeb/f/box/", "<h1>the owner's folder</h1>"},
      {"a file in the folder", b_port_, "/nodeb/f/box/inner.txt", "inside the folder\n"},
      {"a message page", b_port_, "/nodeb/m/" + id + "?json", "a message for the owner's eyes"},
      {"the other node's file through this one", a_port_, "/nodeb/f/kept.txt", "the owner's secret\n"},
  };
  for (const auto& r : roads) {
    SCOPED_TRACE(r.name);
    auto owner = http_get(r.port, r.path);
    EXPECT_EQ(owner.status, 200) << owner.head << owner.body;
    EXPECT_NE(owner.body.find(r.owners), std::string::npos) << owner.body;
    auto other = get_as(kOther, r.port, r.path);
    ASSERT_EQ(other.code, 0) << other.trouble << other.err;
    EXPECT_TRUE(other.out.starts_with("HTTP/1.1 403")) << other.out;
    EXPECT_TRUE(other.out.ends_with("\r\n\r\nFORBIDDEN: this node's web serves its owner only\n")) << other.out;
    EXPECT_EQ(other.out.find(r.owners), std::string::npos) << other.out;
  }
  const std::string named = "DOCS_PEER_REFUSED: uid " + std::to_string(kOther) + " ";
  EXPECT_EQ(count_of(nodes_.b.log(), named), 1u) << nodes_.b.log();
  EXPECT_EQ(count_of(nodes_.a.log(), named), 1u) << nodes_.a.log();
}

// A message that crossed the mesh has its page where it landed, through the other
// node's listener too, and on the sending node from its own copy.
TEST_F(WebServing, AMessageThatCrossedHasItsPageOnBothNodes) {
  auto sent = qel_on(nodes_.a, {"send", "bob@" + nodes_.b.label}, "hello from A");
  ASSERT_EQ(sent.code, 0) << sent.err;
  const std::string id = spooled_msg_id(nodes_.b, "bob");
  ASSERT_FALSE(id.empty()) << sent.err;

  struct Case {
    const char* where;
    std::uint16_t port;
    std::string path;
  };
  const std::vector<Case> pages{{"on B", b_port_, "/nodeb/m/" + id + "?json"},
                                {"on A, from B over the mesh", a_port_, "/nodeb/m/" + id + "?json"}};
  for (const auto& c : pages) {
    SCOPED_TRACE(c.where);
    auto page = http_get(c.port, c.path);
    ASSERT_EQ(page.status, 200) << page.head << page.body << nodes_.b.log();
    auto j = nlohmann::json::parse(page.body, nullptr, false);
    ASSERT_TRUE(j.is_object()) << page.body;
    EXPECT_EQ(j["short_id"], id);
    EXPECT_EQ(j["owner"], "bob");
    EXPECT_EQ(j["body"], "hello from A");
    EXPECT_EQ(j["source"], "spool");
    EXPECT_NE(j["from"].get<std::string>().find("cli@"), std::string::npos) << page.body;
  }
  // A keeps its command line's copy: its own page shows it.
  auto own = http_get(a_port_, "/nodea/m/" + id + "?json");
  ASSERT_EQ(own.status, 200) << own.head << own.body;
  auto mine = nlohmann::json::parse(own.body, nullptr, false);
  ASSERT_TRUE(mine.is_object()) << own.body;
  EXPECT_EQ(mine["short_id"], id);
  EXPECT_EQ(mine["body"], "hello from A");
  EXPECT_EQ(nodes_.b.log().find("MSG_FACET_MISS"), std::string::npos) << nodes_.b.log();
}

TEST_F(WebServing, AnExpiredAttachmentsFileIsGoneFromDisk) {
  const auto file = nodes_.a.home.parent_path() / "brief.txt";
  std::ofstream(file) << "short-lived";
  auto sent = qel_on(nodes_.a, {"send", "bob", "--attachment", file.string(), "--ttl", "1s"}, "brief");
  ASSERT_EQ(sent.code, 0) << sent.err;
  const auto snapshots = nodes_.a.home / "serve" / "snapshots";
  ASSERT_NE(sent.err.find("ATTACHED:brief.txt: "), std::string::npos) << sent.err;
  // The brain's reaper runs every few seconds; it says so once the file is gone. The
  // file is on disk until then (a slow send may outlast its second of life: it is then
  // reaped already, and the reaper's count of its bytes says it was there).
  const std::string reaped = "SERVE_REAP: reaped 1 expired entries, freed 11 bytes";
  ASSERT_TRUE(std::distance(fs::directory_iterator(snapshots), fs::directory_iterator()) == 1 ||
              nodes_.a.log().find(reaped) != std::string::npos)
      << nodes_.a.log();
  EXPECT_TRUE(eventually([&] { return fs::is_empty(snapshots) && nodes_.a.log().find(reaped) != std::string::npos; },
                         60s))
      << nodes_.a.log();
  EXPECT_NE(nodes_.a.log().find(reaped), std::string::npos)
      << nodes_.a.log();
  EXPECT_EQ(slurp(file), "short-lived");
}

}  // namespace
}  // namespace qel::e2e::cross
