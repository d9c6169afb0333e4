// The op ledger: apply-once per (scope, minter, op id), its journal and reloading it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "client/brain_requests.hpp"
#include "daemon/broker/op_ledger.hpp"
#include "platform/fs/fs.hpp"
#include "platform/result.hpp"
#include "support/temp_home.hpp"

using namespace qel;
using namespace qel::daemon;
namespace fs = std::filesystem;

namespace {

class OpLedgerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_.emplace("qel-oplog");
    ASSERT_TRUE(tmp_->made());
    dir_ = tmp_->path();
    path_ = dir_ / "nested" / "daemon-effects.log";
  }
  void TearDown() override { tmp_.reset(); }
  void write_journal(std::string_view text) {
    fs::create_directories(path_.parent_path());
    ASSERT_TRUE(platform::fs::write_file(path_, text));
  }
  std::string journal() { return platform::fs::read_file(path_).value_or(""); }
  std::optional<qel::test::TempDir> tmp_;
  fs::path dir_, path_;
};

OpLedger::Action counting(int& n) {
  return [&n]() -> qel::Result<void, platform::IoError> {
    ++n;
    return {};
  };
}

TEST_F(OpLedgerTest, LoadKeepsExactlyTheDoneKeys) {
  struct Case {
    const char* line;
    std::optional<OpKey> key;
  };
  const Case cases[] = {
      {"DONE 0 cli 5", OpKey{0, Minter::Cli, 5}},
      {"DONE 3 7", OpKey{3, Minter::Legacy, 7}},
      {"DONE +3 wake +9 net-send", OpKey{3, Minter::Wake, 9}},
      {"  DONE\t1  pump  2  ", OpKey{1, Minter::Pump, 2}},
      {"PENDING 0 pump 9 net-send", std::nullopt},
      {"DONE 3 Cli 7", std::nullopt},
      {"DONE x 7", std::nullopt},
      {"DONE 3 -7", std::nullopt},
      {"DONE 3 +", std::nullopt},
      {"DONE 3 cli", std::nullopt},
      {"DONE 18446744073709551616 1", std::nullopt},
      {"done 0 cli 5", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(oplog::parse_done(c.line), c.key) << c.line;

  write_journal("PENDING 0 cli 5 net-dial\nDONE 0 cli 5\nPENDING 0 pump 9 net-send\nDONE 4 shell 1\nPENDING 4 shell 1 spool\ngarbage\nDONE 2 rc 3");
  auto set = oplog::load(path_);
  ASSERT_TRUE(set);
  EXPECT_EQ(set->size(), 3u);
  EXPECT_TRUE(set->contains(OpKey{0, Minter::Cli, 5}));
  EXPECT_TRUE(set->contains(OpKey{4, Minter::Shell, 1}));  // DONE before PENDING still counts
  EXPECT_TRUE(set->contains(OpKey{2, Minter::Rc, 3}));     // last line without a line feed
  EXPECT_FALSE(set->contains(OpKey{0, Minter::Pump, 9}));

  auto missing = oplog::load(dir_ / "absent.log");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
}

TEST_F(OpLedgerTest, ApplyOnceJournalsNetworkEffectsAndSurvivesARestart) {
  int runs = 0;
  {
    auto l = OpLedger::open(path_);
    ASSERT_TRUE(l) << l.error().text;
    auto r = (*l)->apply_once(OpKey{0, Minter::Cli, 17}, Origin::NetDial, counting(runs));
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r);
    r = (*l)->apply_once(OpKey{0, Minter::Cli, 17}, Origin::NetDial, counting(runs));
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    EXPECT_EQ(runs, 1);
    // Other minters and scopes are other operations.
    EXPECT_TRUE(*(*l)->apply_once(OpKey{0, Minter::Pump, 17}, Origin::NetSend, counting(runs)));
    EXPECT_TRUE(*(*l)->apply_once(OpKey{1, Minter::Legacy, 17}, Origin::None, counting(runs)));
    EXPECT_TRUE(*(*l)->apply_once(OpKey{2, Minter::Legacy, 17}, Origin::None, counting(runs)));
    EXPECT_EQ(runs, 4);
  }
  EXPECT_EQ(journal(),
            "PENDING 0 cli 17 net-dial\nDONE 0 cli 17\nPENDING 0 pump 17 net-send\nDONE 0 pump 17\n");
  auto again = OpLedger::open(path_);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*(*again)->apply_once(OpKey{0, Minter::Cli, 17}, Origin::NetDial, counting(runs)));
  // Keys that were never journaled are new again after a restart.
  EXPECT_TRUE(*(*again)->apply_once(OpKey{1, Minter::Legacy, 17}, Origin::None, counting(runs)));
  EXPECT_EQ(runs, 5);
}

TEST_F(OpLedgerTest, AFailedEffectIsNotRemembered) {
  auto l = OpLedger::open(path_);
  ASSERT_TRUE(l);
  auto fail = []() -> qel::Result<void, platform::IoError> {
    return std::unexpected(platform::io_error(platform::IoKind::Other, "dial failed"));
  };
  auto r = (*l)->apply_once(OpKey{0, Minter::Cli, 1}, Origin::NetDial, fail);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "dial failed");
  EXPECT_EQ(journal(), "PENDING 0 cli 1 net-dial\n");
  int runs = 0;
  EXPECT_TRUE(*(*l)->apply_once(OpKey{0, Minter::Cli, 1}, Origin::NetDial, counting(runs)));
  EXPECT_EQ(runs, 1);
}

TEST_F(OpLedgerTest, UnreadableJournalFailsTheOpen) {
  fs::create_directories(path_);  // a directory where the file should be
  EXPECT_FALSE(OpLedger::open(path_));
}

TEST(Minter, LabelsAndLockLostRule) {
  for (auto m : {Minter::Legacy, Minter::Cli, Minter::Pump, Minter::Rc, Minter::Shell, Minter::Wake})
    EXPECT_EQ(minter::from_label(minter::label(m)), m);
  EXPECT_EQ(minter::from_label("CLI"), std::nullopt);
  EXPECT_TRUE(client::broker::is_lock_lost("net-dial op 5: connection no longer held by this broker"));
  EXPECT_FALSE(client::broker::is_lock_lost("no such conn 4"));
}

}  // namespace
