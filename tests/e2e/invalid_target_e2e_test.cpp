// Targets that are no endpoint address, given to send and rc: refused as invalid in the
// id rule's own words, before a daemon is started or a route is asked; an id that is
// well formed and held by nobody is said to be that.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "e2e/e2e_home.hpp"
#include "support/reap.hpp"

namespace qel::e2e {
namespace {

struct BadTarget {
  std::vector<std::string> args;
  int code;
  std::string err;
};

class InvalidTarget : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(t_.made());
    t_.export_env(t_.env(), session_vars());
  }

  void TearDown() override {
    if (daemon_) qel::test::stop_daemon_group(daemon_, 10s);
    if (log_fd_ >= 0) ::close(log_fd_);
    t_.sweep();
  }

  Ran qel(std::vector<std::string> args, std::optional<std::string> input = std::nullopt) {
    Ran r = run_child(qel_options(std::move(args), t_.env(), session_vars()), Streams{std::move(input), true, true},
                      60s);
    EXPECT_TRUE(r.trouble.empty()) << r.trouble;
    return r;
  }

  // Refused with its line alone, whatever the command would otherwise have done.
  void expect_refused(const BadTarget& c) {
    auto r = qel(c.args, std::string("hello\n"));
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }

  TempHome t_{"qel-badid"};
  fs::path log_ = t_.root / "daemon.log";
  int log_fd_ = -1;
  std::optional<platform::ChildProcess> daemon_;
};

const std::string kSpaceAt3 =
    "endpoint id has a disallowed character ' ' at position 3 (allowed: A-Z a-z 0-9 - _ and Hiragana/Katakana/Kanji; "
    "`:` and `@` are reserved address delimiters)";


const std::vector<BadTarget>& bad_targets() {
  static const std::vector<BadTarget> cases{
      {{"send", "Bad Id!"}, 1, "INVALID_ID:Bad Id!: " + kSpaceAt3 + "\n"},
      {{"send", "lab:ok@bad node"}, 1, "INVALID_ID:lab:ok@bad node: invalid node qualifier: " + kSpaceAt3 + "\n"},
      {{"rc", "bad id"}, 2, "INVALID_ID:bad id: " + kSpaceAt3 + "\n"},
      {{"rc", "x@", "--view"}, 2, "INVALID_ID:x@: invalid node qualifier: endpoint id must not be empty\n"},
      {{"endpoint", "digest", "bad id"}, 1, "INVALID_ID:bad id: " + kSpaceAt3 + "\n"},
  };
  return cases;
}

TEST_F(InvalidTarget, IsRefusedBeforeAnyDaemonStarts) {
  for (const auto& c : bad_targets()) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    expect_refused(c);
    EXPECT_FALSE(fs::exists(t_.home / "daemon.pid"));
    EXPECT_TRUE(t_.processes().empty());
  }
}

TEST_F(InvalidTarget, IsRefusedBeforeAnyRouteAndAnUnknownIdIsSaidToBeNowhere) {
  log_fd_ = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_EQ(start_daemon_logged(log_fd_, daemon_), "");
  for (const auto& c : bad_targets()) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    expect_refused(c);
  }
  auto nobody = qel({"rc", "nobody"});
  EXPECT_EQ(nobody.code, 0) << nobody.err;
  EXPECT_EQ(nobody.out, "No live session for 'nobody' \u2014 not running on this node or any visible subnet.\n");
  EXPECT_EQ(nobody.err, "");
}

}  // namespace
}  // namespace qel::e2e
