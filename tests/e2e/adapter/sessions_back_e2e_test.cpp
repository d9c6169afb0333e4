// A bound endpoint as a user stops and starts things around it: its session comes
// back after the daemon is stopped by force and started again, and a stop with a
// damaged record still ends the session the daemon hosts.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "e2e/adapter/adapter_home.hpp"
#include "support/regex.hpp"

namespace {

namespace fs = std::filesystem;
using qel::e2e::eventually;
using qel::e2e::slurp;

std::string string_field(const std::string& json, const std::string& name) {
  if (auto m = qel::test::first_capture(json, "\"" + name + "\":\"([^\"]*)\"")) return *m;
  return {};
}

class SessionsBack : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(h_.t.made());
    auto added = h_.qel({"adapter", "add", (fs::path(QEL_TEST_FIXTURES) / "standin").string()});
    ASSERT_EQ(added.code, 0) << added.err;
    ASSERT_EQ(h_.qel({"endpoint", "create", "alpha"}).code, 0);
    auto started = h_.qel({"endpoint", "start", "alpha"});
    ASSERT_EQ(started.code, 0) << started.err;
    ASSERT_TRUE(eventually([&] { return bound(); })) << info();
  }
  void TearDown() override { (void)h_.qel({"node", "stop", "--force"}); }
  fs::path record() const { return h_.t.home / "vunery/alpha/info.json"; }
  std::string info() const { return slurp(record()); }
  bool bound() const {
    return string_field(info(), "session_id").rfind("standin-", 0) == 0 && fs::exists(h_.t.home / "vunery/alpha/ready");
  }
  // The daemon's own list of what it hosts, as `node stop` reads it.
  bool hosts_a_session() const {
    auto refused = h_.qel({"node", "stop"});
    return refused.code == 3 && refused.err.find(" alpha") != std::string::npos;
  }

  qel::e2e::AdapterHome h_{"qel-back"};
};

TEST_F(SessionsBack, AForcedStopAndAStartBringTheSessionBack) {
  const auto session = string_field(info(), "session_id");
  const auto old_daemon = static_cast<pid_t>(std::stol("0" + slurp(h_.t.home / "daemon.pid")));
  ASSERT_EQ(h_.qel({"node", "stop", "--force"}).code, 0);
  // The old broker must be gone before a new one binds its socket.
  ASSERT_TRUE(eventually([&] { return old_daemon <= 0 || ::kill(old_daemon, 0) != 0; }));
  fs::remove(h_.t.home / "vunery/alpha/ready");
  ASSERT_EQ(h_.qel({"node", "start"}).code, 0);
  // The same session, resumed by the daemon from where the adapter was registered.
  EXPECT_TRUE(eventually([&] { return bound() && hosts_a_session(); }, std::chrono::seconds(60)))
      << info() << slurp(h_.t.home / "vunery/alpha/session-end.json");
  EXPECT_EQ(string_field(info(), "session_id"), session);
  EXPECT_EQ(info().find("host_error"), std::string::npos) << info();
}

TEST_F(SessionsBack, AStopWithADamagedRecordEndsTheHostedSession) {
  ASSERT_TRUE(hosts_a_session());
  std::ofstream(record(), std::ios::trunc) << "{\"id\":\"alpha\",";
  auto stopped = h_.qel({"endpoint", "stop", "alpha"});
  EXPECT_EQ(stopped.code, 0) << stopped.err;
  EXPECT_TRUE(eventually([&] { return !hosts_a_session(); })) << stopped.err;
}

}  // namespace
