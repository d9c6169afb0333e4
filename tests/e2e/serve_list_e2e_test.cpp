// One node's web as its user meets it: `qel serve list` offers an adapter's web folder
// only once its address answers, and a path under a node label answers for that node,
// whether no member carries the label or the member cannot be reached, never as a
// missing docs bundle.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "client/pipe_names.hpp"
#include "client/serve_host.hpp"
#include "e2e/e2e_home.hpp"
#include "e2e/node_work.hpp"
#include "platform/fd.hpp"
#include "platform/fs/flock.hpp"
#include "store/trust/roster.hpp"
#include "store/trust/subnet.hpp"
#include "support/loopback_http.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qel::e2e::Ran;

// One GET on its own connection to 127.0.0.1:`port`, read to the end.
qel::test::HttpGot http_get(std::uint16_t port, const std::string& path) {
  return qel::test::loopback_get(port, path, 60s);
}

class NodeWeb : public qel::e2e::NodeWorkTest {
 protected:
  NodeWeb() : NodeWorkTest("qel-nodeweb") {}
  std::uint16_t port() const {
    auto p = qel::client::servehost::query_docs_port(qel::client::seed_socket_name());
    return p ? *p : 0;
  }
};

TEST_F(NodeWeb, AnAdaptersWebFolderIsListedOnceItsAddressAnswers) {
  const auto src = t_.root / "src" / "tool";
  fs::create_directories(src);
  std::ofstream(src / "manifest.toml")
      << "[adapter]\nname = \"tool\"\nkind = \"harness\"\nversion = \"1\"\nmin_qel_core_version = \"0.1\"\n"
         "[session.self]\ncommand = \"sh -i\"\n";
  qel::e2e::register_adapter(t_.home, "tool", src);

  // The daemon registers the adapter's folder as it starts; nothing is in it yet.
  auto empty = qel({"serve", "list"});
  ASSERT_EQ(empty.code, 0) << empty.err;
  EXPECT_EQ(empty.out, "No served resources registered.\n");
  auto empty_json = qel({"--json", "serve", "list"});
  ASSERT_EQ(empty_json.code, 0) << empty_json.err;
  EXPECT_EQ(nlohmann::json::parse(empty_json.out), nlohmann::json::array()) << empty_json.out;
  const auto web = t_.home / "adapters" / "tool" / "web";
  ASSERT_TRUE(fs::is_directory(web));
  ASSERT_NE(port(), 0);
  EXPECT_EQ(http_get(port(), "/box/a/tool/").status, 404);

  // A page without the index leaves the folder's address unanswered still.
  std::ofstream(web / "page.html") << "a page";
  EXPECT_EQ(qel({"serve", "list"}).out, "No served resources registered.\n");

  std::ofstream(web / "index.html") << "tool home";
  auto listed = qel({"serve", "list"});
  ASSERT_EQ(listed.code, 0) << listed.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(listed.out, m, std::regex("/adapters/tool/web -> http://localhost:([0-9]+)(/box/a/tool/) \\[")))
      << listed.out;
  auto home = http_get(static_cast<std::uint16_t>(std::stoi(m[1].str())), m[2].str());
  EXPECT_EQ(home.status, 200);
  EXPECT_EQ(home.body, "tool home");
  auto rows = nlohmann::json::parse(qel({"--json", "serve", "list"}).out);
  ASSERT_EQ(rows.size(), 1u) << rows.dump();
  EXPECT_EQ(rows[0]["adapter"], "tool");
}

// What cannot be served is said as a verdict that names the path or the lock in the way.
TEST_F(NodeWeb, AMissingSourceAndAHeldRegistryLockAreNamed) {
  ASSERT_EQ(qel({"serve", "list"}).code, 0);  // the daemon is up
  auto missing = qel({"serve", "add", "NOSUCH.md", "--as", "nosuch"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err, "SERVE_ADD_REFUSED:" + (work_ / "NOSUCH.md").string() +
                             ": no such file or directory \u2014 nothing was served; give the path of an existing "
                             "file or directory\n");
  EXPECT_EQ(qel({"serve", "list"}).out, "No served resources registered.\n");

  // Another process holds the registry's lock: the daemon waits for it and the command
  // ends at its bound, naming the lock.
  const auto lock_path = t_.home / "serve" / "registry.lock";
  {
    auto held = qel::platform::FileLock::acquire(lock_path, qel::platform::FileLock::Mode::Exclusive);
    ASSERT_TRUE(held) << held.error().text;
    auto listed = qel({"serve", "list"});
    EXPECT_EQ(listed.code, 1);
    EXPECT_EQ(listed.err, "SERVE_CONTROL_ERROR: SERVE_UNCONFIRMED: the daemon did not answer: it waits for " +
                              lock_path.string() + ", which another process holds \u2014 end that process or let it "
                              "finish (`fuser " + lock_path.string() + "` names it), then look at `qel serve list` "
                              "before retrying, since the daemon carries the request out once the lock is free\n");
  }
  EXPECT_EQ(qel({"serve", "list"}).out, "No served resources registered.\n");
}

TEST_F(NodeWeb, APathUnderANodeLabelAnswersForThatNode) {
  // A member of this node's subnet whose key no daemon holds: it is known and cannot
  // be reached.
  (void)qel::e2e::write_subnet(t_.home);
  const std::string gone(64, 'c');
  qel::store::RosterStore roster;
  roster.members.push_back(qel::store::RosterEntry{gone, "lab", "Gone"});
  ASSERT_TRUE(qel::store::roster::save_at(t_.home / "identity" / "roster.json", roster));
  auto up = qel({"serve", "list"});
  ASSERT_EQ(up.code, 0) << up.err;
  ASSERT_NE(port(), 0);

  struct Case {
    std::string path;
    int status;
    std::string body_start;
  };
  const std::vector<Case> cases{
      {"/nobody/docs/", 404, "NODE_NOT_FOUND: nobody: no member of this node's subnets carries that label\n"},
      {"/nobody/f/report.pdf", 404, "NODE_NOT_FOUND: nobody: "},
      {"/NoBody/m/abc", 404, "NODE_NOT_FOUND: NoBody: "},
      {"/gone/docs/", 502, "NODE_UNAVAILABLE: gone: "},
      {"/gone/f/report.pdf", 502, "NODE_UNAVAILABLE: gone: "},
      // Not shaped like a node's path: the bundle's answer, as before.
      {"/nobody/page.html", 404, "NO_DOCS_LANDED: "},
      {"/box/docs/", 404, "NO_DOCS_LANDED: "},
  };
  for (const auto& c : cases) {
    auto g = http_get(port(), c.path);
    EXPECT_EQ(g.status, c.status) << c.path << ": " << g.body;
    EXPECT_TRUE(g.body.starts_with(c.body_start)) << c.path << ": " << g.body;
    // The answer names no directory of this machine.
    EXPECT_EQ(g.body.find(t_.root.string()), std::string::npos) << c.path << ": " << g.body;
  }
}

// A daemon whose docs port another process holds runs without its listener: what is
// added is registered and served to the members all the same, and the commands say so,
// with no address of this node's, why, and the way to one.
TEST_F(NodeWeb, WithoutItsDocsListenerTheNodeStillServesAndSaysWhy) {
  qel::platform::Fd held(::socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_TRUE(held.valid());
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(held.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(held.get(), 1), 0);
  socklen_t len = sizeof at;
  ASSERT_EQ(::getsockname(held.get(), reinterpret_cast<sockaddr*>(&at), &len), 0);
  const std::string taken = std::to_string(ntohs(at.sin_port));

  auto env_taken = env();
  env_taken.erase("QEL_TEST_EPHEMERAL_ADVISORY_PORTS");
  env_taken["QEL_DOCS_PORT"] = taken;
  auto removed_here = removed();
  std::erase(removed_here, "QEL_DOCS_PORT");
  removed_here.push_back("QEL_TEST_EPHEMERAL_ADVISORY_PORTS");
  auto run = [&](std::vector<std::string> args) {
    auto o = qel::e2e::qel_options(std::move(args), env_taken, removed_here);
    o.cwd = work_.string();
    return qel::e2e::run_child(o, {.out = true}, std::chrono::seconds(60));
  };
  std::ofstream(work_ / "notes.md") << "notes";
  auto added = run({"serve", "add", "notes.md"});
  const std::string log = qel::test::slurp(t_.home / "logs" / "daemon.stderr.log");
  ASSERT_NE(log.find("DOCS_SERVER_BIND_FAIL: port " + taken), std::string::npos) << log;
  EXPECT_EQ(added.code, 0) << added.err;
  const std::string path = (work_ / "notes.md").string();
  EXPECT_TRUE(added.out.starts_with(path + " -> no address on this node (members: /box/f/notes.md) [")) << added.out;
  const std::string why = "SERVE_NO_LOCAL_ADDRESS: registered, and served to this subnet's members (each reaches it "
                          "under /box/ on its own web), but this node gives no address of its own: the daemon runs "
                          "without its docs listener (port " + taken + ": ";
  EXPECT_NE(added.err.find(why), std::string::npos) << added.err;
  for (const std::string& step :
       {"end what holds port " + taken + " (`ss -ltnp 'sport = :" + taken + "'` names it)", std::string("QEL_DOCS_PORT"),
        std::string("`qel node stop`, then `qel node start`")})
    EXPECT_NE(added.err.find(step), std::string::npos) << step << "\n" << added.err;

  auto listed = run({"serve", "list"});
  EXPECT_EQ(listed.code, 0) << listed.err;
  EXPECT_TRUE(listed.out.starts_with(path + " -> no address on this node (members: /box/f/notes.md) [")) << listed.out;
  EXPECT_TRUE(listed.err.starts_with("SERVE_NO_LOCAL_ADDRESS: these are registered and served")) << listed.err;
  auto rows = nlohmann::json::parse(run({"--json", "serve", "list"}).out);
  ASSERT_EQ(rows.size(), 1u) << rows.dump();
  EXPECT_EQ(rows[0]["served_name"], "notes.md");
  EXPECT_TRUE(rows[0]["url"].is_null()) << rows.dump();
  // The entry is in the registry the members are served from.
  EXPECT_NE(qel::test::slurp(t_.home / "serve" / "registry").find("notes.md"), std::string::npos);

  auto gone = run({"serve", "rm", "notes.md"});
  EXPECT_EQ(gone.code, 0) << gone.err;
  EXPECT_EQ(run({"serve", "list"}).out, "No served resources registered.\n");
  (void)run({"node", "stop", "--force"});
}

}  // namespace
