// What the registry's last tick left out is kept beside the boot its time was taken in:
// a create here never takes the word of a tick of another boot (its steady clock began
// again, so its time may read as later than the create), nor of a file that does not
// say its boot. It waits for this boot's tick instead.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "e2e/e2e_home.hpp"
#include "net/registry/registry.hpp"
#include "net/registry/registry_bounds.hpp"
#include "support/files.hpp"
#include "support/reap.hpp"

namespace qel::e2e {
namespace {

class RegistryVerdict : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(t_.made());
    t_.export_env(t_.env(), session_vars());
    log_fd_ = ::open((t_.root / "daemon.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_EQ(start_daemon_logged(log_fd_, daemon_), "");
    auto added = qel({"adapter", "add", (fs::path(QEL_TEST_FIXTURES) / "standin").string()});
    ASSERT_EQ(added.code, 0) << added.err;
  }
  void TearDown() override {
    if (daemon_) qel::test::stop_daemon_group(daemon_, 10s);
    if (log_fd_ >= 0) ::close(log_fd_);
    t_.sweep();
  }
  Ran qel(std::vector<std::string> args) {
    Ran r = run_child(qel_options(std::move(args), t_.env(), session_vars()), Streams{std::nullopt, true, true}, 90s);
    EXPECT_TRUE(r.trouble.empty()) << r.trouble;
    return r;
  }

  TempHome t_{"qel-verdict"};
  int log_fd_ = -1;
  std::optional<platform::ChildProcess> daemon_;
};

TEST_F(RegistryVerdict, ATickOfAnotherBootNeverAnswersACreate) {
  struct Case {
    std::string endpoint, boot;
  };
  for (const auto& c : {Case{"gamma", R"(,"boot":"8d0b7a52-1f3c-4e2a-9b6d-0c5e4f3a2b10")"}, Case{"delta", ""}}) {
    SCOPED_TRACE(c.boot.empty() ? "no boot said" : "another boot");
    // The last tick before a reboot, at a time this boot's clock has not reached: it
    // left the endpoint about to be made out for want of room.
    const auto verdict = net::registry::verdict_path(net::registry::rows_dir());
    qel::test::put(verdict, R"({"began_ns":18446744073709551615,"complete":true,"left_out":[{"endpoint":")" +
                                c.endpoint + R"(","subnet":"lab","used":16777000,"wanted":1024}])" + c.boot + "}\n");
    // Written before this daemon began, as the last boot's file is.
    fs::last_write_time(verdict, fs::file_time_type::clock::now() - std::chrono::hours(24));
    auto created = qel({"endpoint", "create", c.endpoint});
    const std::string said = created.out + created.err;
    EXPECT_EQ(created.code, 0) << said;
    EXPECT_EQ(said.find("ENDPOINT_RUN_REGISTRY_FULL"), std::string::npos) << said;
    EXPECT_NE(said.find("ENDPOINT_CREATED:" + c.endpoint), std::string::npos) << said;
    EXPECT_TRUE(fs::exists(t_.home / "vunery" / c.endpoint));
  }
}

}  // namespace
}  // namespace qel::e2e
