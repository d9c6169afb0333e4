// `qel fetch` as a user runs it on a node whose daemon is not up yet: the command
// brings the daemon up, asks its documentation server over loopback, and reports the
// server's answer; an existing destination is refused before anything starts.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "client/daemon_control.hpp"
#include "client/pipe_names.hpp"
#include "client/serve_host.hpp"
#include "e2e/e2e_home.hpp"
#include "e2e/node_work.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qel::e2e::Ran;

class FetchServed : public qel::e2e::NodeWorkTest {
 protected:
  FetchServed() : NodeWorkTest("qel-fetche") {}
};

TEST_F(FetchServed, AsksTheNodesOwnServerAndReportsItsAnswer) {
  std::ofstream(work_ / "kept.txt") << "mine";
  auto exists = qel({"fetch", "box/f/kept.txt"});
  EXPECT_EQ(exists.code, 1);
  EXPECT_EQ(exists.err, "FETCH_DEST_EXISTS: kept.txt (pass --force to overwrite)\n");
  EXPECT_FALSE(qel::client::is_running()) << "refused before the daemon was touched";

  auto r = qel({"fetch", "http://elsewhere:1/BOX/f/never-registered?x=1"});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_EQ(r.out, "");
  ASSERT_TRUE(qel::client::is_running()) << r.err;
  auto port = qel::client::servehost::query_docs_port(qel::client::seed_socket_name());
  ASSERT_TRUE(port) << port.error().text;
  // After the daemon's own start-up line, the one failure line.
  EXPECT_NE(r.err.find("\nFETCH_FAILED: http://127.0.0.1:" + std::to_string(*port) +
                       "/box/f/never-registered: HTTP 404: "),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(work_ / "never-registered"));
  EXPECT_EQ(qel::test::slurp(work_ / "kept.txt"), "mine");
}

}  // namespace
