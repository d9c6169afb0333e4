// One node's web as its user meets it: `qel serve list` offers an adapter's web folder
// only once its address answers, and a path under a node label answers for that node,
// whether no member carries the label or the member cannot be reached, never as a
// missing docs bundle.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "client/pipe_names.hpp"
#include "client/serve_host.hpp"
#include "e2e/e2e_home.hpp"
#include "e2e/node_work.hpp"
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

}  // namespace
