// `qel fetch` against a loopback HTTP server standing in for this node's documentation
// server (the daemon is not started: its ensurer is a no-op and the port comes from
// QEL_DOCS_PORT): the argument reduction, the destination, the status outcomes and
// the write through a temporary.
#include "cli/commands/fetch_install/fetch_url.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "cli/core/commands.hpp"
#include "cli/core/seams.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace qel::cli {
namespace {

namespace fs = std::filesystem;

TEST(ReduceFetchUrl, PathsAndRefusals) {
  struct Case {
    std::string url;
    std::string node, path;  // empty node: refused with `error`
    std::string error;
  } cases[] = {
      {"alpha/f/report.txt", "alpha", "/f/report.txt", ""},
      {"http://any.host:9/alpha/f/report.txt", "alpha", "/f/report.txt", ""},
      {"HTTPS://x/alpha/f/report.txt", "alpha", "/f/report.txt", ""},
      {"  ALPHA/f/Mixed%20Case  ", "alpha", "/f/Mixed%20Case", ""},
      {"///alpha/f/x", "alpha", "/f/x", ""},
      {"alpha/f/x?download=1#top", "alpha", "/f/x", ""},
      {"alpha/f/x#frag/more", "alpha", "/f/x", ""},
      {" \t ", "", "", "FETCH_URL_INVALID: an empty url names nothing"},
      {"ftp://h/alpha/f/x", "", "", "FETCH_URL_INVALID: unsupported scheme ftp"},
      {"http://host-only", "", "", "FETCH_URL_INVALID: http://host-only names a host but no node-prefixed path"},
      {"alpha", "", "", "FETCH_URL_INVALID: alpha carries a node but no path below it (want <node>/f/<name>)"},
      {"alpha/", "", "", "FETCH_URL_INVALID: alpha/ is not a node-prefixed path (want <node>/f/<name>)"},
      {"http://h//f", "", "", "FETCH_URL_INVALID: http://h//f carries a node but no path below it (want <node>/f/<name>)"},
  };
  for (const auto& c : cases) {
    auto t = reduce_fetch_url(c.url);
    if (c.error.empty()) {
      ASSERT_TRUE(t) << c.url << ": " << t.error();
      EXPECT_EQ(t->node, c.node) << c.url;
      EXPECT_EQ(t->path, c.path) << c.url;
    } else {
      ASSERT_FALSE(t) << c.url;
      EXPECT_EQ(t.error(), c.error) << c.url;
    }
  }
}

TEST(FetchDestination, FinalSegmentDecodedOrRefused) {
  struct Case {
    std::string path, dest, error;
  } cases[] = {
      {"/f/report.txt", "report.txt", ""},
      {"/f/", "f", ""},
      {"/f/my%20notes.txt", "my notes.txt", ""},
      {"/f/a+b", "a+b", ""},
      {"/f/%C3%A9t%c3%a9", "\xc3\xa9t\xc3\xa9", ""},
      {"/", "", "FETCH_DEST_UNKNOWN: / has no final segment to name a file after"},
      {"/f/%2E%2E", "", "FETCH_DEST_UNKNOWN: %2E%2E does not name a file; pass a destination explicitly"},
      {"/f/%2e", "", "FETCH_DEST_UNKNOWN: %2e does not name a file; pass a destination explicitly"},
      {"/f/a%2Fb", "", "FETCH_DEST_UNKNOWN: a%2Fb does not name a file; pass a destination explicitly"},
      {"/f/a%00b", "", "FETCH_DEST_UNKNOWN: a%00b does not name a file; pass a destination explicitly"},
      {"/f/a%5Cb", "", "FETCH_DEST_UNKNOWN: a%5Cb does not name a file; pass a destination explicitly"},
      {"/f/%zz", "", "FETCH_URL_INVALID: bad escape in %zz"},
      {"/f/x%", "", "FETCH_URL_INVALID: truncated escape in x%"},
      {"/f/x%4", "", "FETCH_URL_INVALID: truncated escape in x%4"},
      {"/f/x%ff", "", "FETCH_URL_INVALID: x%ff is not UTF-8"},
  };
  for (const auto& c : cases) {
    auto d = fetch_destination(c.path, std::nullopt);
    if (c.error.empty()) {
      ASSERT_TRUE(d) << c.path << ": " << d.error();
      EXPECT_EQ(d->string(), c.dest) << c.path;
    } else {
      ASSERT_FALSE(d) << c.path;
      EXPECT_EQ(d.error(), c.error) << c.path;
    }
  }
  // A destination given wins, even over a path that names nothing.
  EXPECT_EQ(fetch_destination("/", fs::path("out/x")).value(), fs::path("out/x"));
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(WriteFetchedFile, ReplacesWholeAndLeavesNoTemporary) {
  qel::test::TempDir t("qel-fetchw");
  ASSERT_TRUE(t.made());
  const fs::path dest = t.path() / "new" / "deeper" / "out.bin";
  const std::string body(3 * 8192 + 17, 'x');
  ASSERT_TRUE(write_fetched_file(dest, body));
  EXPECT_EQ(qel::test::slurp(dest), body);
  EXPECT_EQ(names_in(dest.parent_path()), std::vector<std::string>{"out.bin"});
  ASSERT_TRUE(write_fetched_file(dest, ""));
  EXPECT_EQ(qel::test::slurp(dest), "");

  // A directory in the destination's place: the rename fails, the directory and its
  // content stay, and no temporary is left behind.
  const fs::path taken = t.path() / "taken";
  fs::create_directories(taken / "inside");
  auto r = write_fetched_file(taken, "body");
  EXPECT_FALSE(r);
  EXPECT_TRUE(fs::is_directory(taken / "inside"));
  EXPECT_EQ(names_in(t.path()), (std::vector<std::string>{"new", "taken"}));

  // Dropped before commit: the temporary goes, the destination was never touched.
  {
    auto f = FetchedFile::open(t.path() / "late.txt");
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->temp_path().filename().string().starts_with(".late.txt.qel-fetch-" + std::to_string(::getpid()) + "-"));
    ASSERT_TRUE(f->write("half"));
  }
  EXPECT_EQ(names_in(t.path()), (std::vector<std::string>{"new", "taken"}));
}

// The stand-in documentation server: answers by path, records what it was asked.
class DocsServer {
 public:
  DocsServer() {
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        asked_.push_back(req.path);
        agents_.push_back(req.get_header_value("User-Agent"));
      }
      if (req.path == "/alpha/f/report.txt") res.set_content("the report\n", "text/plain");
      else if (req.path == "/alpha/f/big") res.set_content(std::string(100000, 'b'), "application/octet-stream");
      else if (req.path == "/alpha/f/my notes.txt")  // the server decodes the path
        res.set_content("notes", "text/plain");
      else if (req.path == "/beta/f/secret") res.status = 403;
      else if (req.path == "/beta/f/blank") {
        res.status = 403;
        res.set_content(" \n\t", "text/plain");
      } else if (req.path == "/beta/f/why") {
        res.status = 403;
        res.set_content("  not for you\nask the owner  \n", "text/plain");
      } else if (req.path == "/alpha/f/empty") res.status = 204;
      else if (req.path == "/alpha/f/moved") res.set_redirect("/alpha/f/gone");
      else res.status = 404;
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    for (int i = 0; i < 4000 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~DocsServer() {
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  std::vector<std::string> asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }
  std::vector<std::string> agents() {
    std::lock_guard lock(mu_);
    return agents_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> asked_, agents_;
};

struct Outcome {
  int code = -1;
  std::string out, err;
};

class FetchCmd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(home_.made());
    home_.env().set("QEL_DOCS_PORT", std::to_string(server_.port()));
    work_ = home_.path() / "work";
    fs::create_directories(work_);
    old_cwd_ = fs::current_path();
    fs::current_path(work_);
  }
  void TearDown() override { fs::current_path(old_cwd_); }

  Outcome fetch(const std::string& url, std::optional<fs::path> dest = std::nullopt, bool force = false) {
    Fetch f{url, std::move(dest), force};
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    Outcome o;
    o.code = fetch_url(f);
    o.out = ::testing::internal::GetCapturedStdout();
    o.err = ::testing::internal::GetCapturedStderr();
    return o;
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }

  qel::test::TempHome home_{"qel-fetch"};
  DocsServer server_;
  int ensured_ = 0;
  qel::cli::SeamsScope no_daemon_{qel::cli::Seams{.daemon_ensurer = [this] {
    ++ensured_;
    return qel::Result<void, std::string>{};
  }}};
  fs::path work_, old_cwd_;
};

TEST_F(FetchCmd, ShorthandAndUrlWriteTheServedName) {
  auto a = fetch("ALPHA/f/report.txt");
  EXPECT_EQ(a.code, 0) << a.err;
  EXPECT_EQ(a.out, "report.txt\n");
  EXPECT_EQ(a.err, "");
  EXPECT_EQ(qel::test::slurp(work_ / "report.txt"), "the report\n");

  auto b = fetch("https://elsewhere:8443/alpha/f/report.txt?x=1", std::nullopt, true);
  EXPECT_EQ(b.code, 0) << b.err;
  auto c = fetch("alpha/f/my%20notes.txt");
  EXPECT_EQ(c.code, 0) << c.err;
  EXPECT_EQ(qel::test::slurp(work_ / "my notes.txt"), "notes");
  EXPECT_EQ(server_.asked(),
            (std::vector<std::string>{"/alpha/f/report.txt", "/alpha/f/report.txt", "/alpha/f/my notes.txt"}));
  for (const auto& ua : server_.agents()) EXPECT_EQ(ua, "qel/0.69.0");
  EXPECT_EQ(ensured_, 3);

  // Into a directory that does not exist yet, larger than one write.
  auto d = fetch("alpha/f/big", fs::path("sub/dir/big.bin"));
  EXPECT_EQ(d.code, 0) << d.err;
  EXPECT_EQ(d.out, "sub/dir/big.bin\n");
  EXPECT_EQ(qel::test::slurp(work_ / "sub/dir/big.bin"), std::string(100000, 'b'));
}

TEST_F(FetchCmd, ExistingDestinationNeedsForceAndIsCheckedFirst) {
  std::ofstream(work_ / "report.txt") << "mine";
  auto refused = fetch("alpha/f/report.txt");
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err, "FETCH_DEST_EXISTS: report.txt (pass --force to overwrite)\n");
  EXPECT_EQ(refused.out, "");
  fs::create_directories(work_ / "adir");
  EXPECT_EQ(fetch("alpha/f/report.txt", fs::path("adir")).err, "FETCH_DEST_EXISTS: adir (pass --force to overwrite)\n");
  EXPECT_TRUE(server_.asked().empty());
  EXPECT_EQ(ensured_, 0);
  EXPECT_EQ(qel::test::slurp(work_ / "report.txt"), "mine");

  auto forced = fetch("alpha/f/report.txt", std::nullopt, true);
  EXPECT_EQ(forced.code, 0) << forced.err;
  EXPECT_EQ(qel::test::slurp(work_ / "report.txt"), "the report\n");
}

TEST_F(FetchCmd, StatusOutcomes) {
  struct Case {
    std::string url;
    int code;
    std::string err;
  } cases[] = {
      {"beta/f/secret", 3, "FETCH_REFUSED: " + origin() + "/beta/f/secret: the owner refused this request\n"},
      {"beta/f/blank", 3, "FETCH_REFUSED: " + origin() + "/beta/f/blank: the owner refused this request\n"},
      // The reply body keeps its line break: the message is not escaped.
      {"beta/f/why", 3, "FETCH_REFUSED: " + origin() + "/beta/f/why: not for you\nask the owner\n"},
      {"alpha/f/empty", 1, "FETCH_FAILED: " + origin() + "/alpha/f/empty: HTTP 204: \n"},
      {"alpha/f/moved", 1, "FETCH_FAILED: " + origin() + "/alpha/f/moved: HTTP 404: \n"},
  };
  for (const auto& c : cases) {
    auto o = fetch(c.url);
    EXPECT_EQ(o.code, c.code) << c.url;
    EXPECT_EQ(o.err, c.err) << c.url;
    EXPECT_EQ(o.out, "") << c.url;
  }
  // Nothing was written for any of them.
  EXPECT_TRUE(fs::is_empty(work_));
}

TEST_F(FetchCmd, UnreachableServerAndUnstartableDaemon) {
  // A port nobody listens on.
  int closed = 0;
  {
    qel::platform::Fd s(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
    closed = ntohs(a.sin_port);
  }  // closed again, never listened on
  home_.env().set("QEL_DOCS_PORT", std::to_string(closed));
  auto o = fetch("alpha/f/report.txt");
  EXPECT_EQ(o.code, 1);
  EXPECT_TRUE(o.err.starts_with("FETCH_UNREACHABLE: http://127.0.0.1:" + std::to_string(closed) +
                                "/alpha/f/report.txt: "))
      << o.err;
  EXPECT_TRUE(fs::is_empty(work_));

  qel::cli::SeamsScope failing(qel::cli::Seams{
      .daemon_ensurer = [] { return qel::Result<void, std::string>(std::unexpected(std::string("no daemon here"))); }});
  auto d = fetch("alpha/f/report.txt");
  EXPECT_EQ(d.code, 1);
  EXPECT_EQ(d.err, "FETCH_DAEMON_ERROR: no daemon here\n");
}

}  // namespace
}  // namespace qel::cli
