// The activity flip's passes over a temporary state home: which linked shells are told
// of their owner's busy or idle state, and when they are told again. No drive hub
// listens here, so the writes fail and only the count of records sent is seen.
#include <gtest/gtest.h>

#include <fstream>

#include "brain/pump/activity_flip.hpp"
#include "store/perch/info_json.hpp"
#include "store/perch/perch.hpp"
#include "store/perch/shell_records.hpp"
#include "support/temp_home.hpp"

namespace {

namespace activity = qel::brain::activity;
namespace fs = std::filesystem;

class ActivityFlip : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(home_.made());
    vunery_ = home_.path() / "vunery";
    fs::create_directories(home_.perch("alpha"));
    ASSERT_TRUE(qel::store::info_json::write(home_.perch("alpha"), qel::store::InfoJson{}));
  }
  void shell(const std::string& name, const std::string& status, bool token) {
    auto dir = qel::store::perch::shell_dir(vunery_, "alpha", name);
    fs::create_directories(dir);
    qel::store::ShellInfo info;
    info.owner = "alpha";
    info.adapter_name = "sh";
    info.status = status;
    ASSERT_TRUE(qel::store::shellinfo::write_info(dir, info));
    if (token) std::ofstream(dir / "link.token") << "0123456789abcdef0123456789abcdef";
  }
  std::size_t pass() { return activity::flip_pass(vunery_, "qel-daemon-drive-none.sock", reported_, 1000); }

  qel::test::TempHome home_;
  fs::path vunery_;
  activity::ReportedMap reported_;
};

TEST_F(ActivityFlip, OnlyLinkedOnlineShellsAreToldAndOnlyOfChanges) {
  shell("sh-1", "online", true);
  shell("sh-2", "online", false);   // no link token
  shell("sh-3", "offline", true);  // not online
  EXPECT_EQ(pass(), 1u);  // the first pass tells every linked shell
  EXPECT_EQ(pass(), 0u);  // nothing changed

  std::ofstream(home_.perch("alpha") / ".idle");
  qel::store::perch::write_activity(home_.perch("alpha"), true, 5000);
  EXPECT_EQ(pass(), 1u);
  EXPECT_EQ(reported_.at({"alpha", "sh-1"}).idle, true);
  EXPECT_EQ(reported_.at({"alpha", "sh-1"}).since, 5000u);
  EXPECT_EQ(pass(), 0u);

  // A shell that goes away and comes back under the same id is told again.
  fs::remove_all(qel::store::perch::shell_dir(vunery_, "alpha", "sh-1"));
  EXPECT_EQ(pass(), 0u);
  shell("sh-1", "online", true);
  EXPECT_EQ(pass(), 1u);
}

TEST(ActivityTrigger, TouchMakesTheEmptyTrigger) {
  qel::test::TempHome home;
  activity::touch(activity::flip_path());
  std::error_code ec;
  EXPECT_EQ(fs::file_size(activity::flip_path(), ec), 0u);
  EXPECT_FALSE(ec);
}

}  // namespace
