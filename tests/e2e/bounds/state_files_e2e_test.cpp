// A state file no larger than its readers take, on a real state home: a command whose
// change would pass the file's bound is refused in words and the file stays as it was,
// and a command that meets a file past its bound (an older build's, or one written by
// hand) says so instead of showing it as empty.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "client/daemon_control.hpp"
#include "e2e/e2e_home.hpp"
#include "e2e/home_test.hpp"
#include "platform/fs/fs.hpp"
#include "store/identity/node_key.hpp"
#include "store/iolog/perch_logs.hpp"
#include "store/trust/grants.hpp"
#include "support/files.hpp"

namespace {

namespace fs = std::filesystem;
using qel::platform::fs::state_file_limit;

using namespace std::chrono_literals;

class StateFilesE2E : public qel::e2e::ExportedHomeTest {
 protected:
  StateFilesE2E() : ExportedHomeTest("qel-state-bound") {}
  std::vector<std::string> removed_env() const override {
    auto gone = qel::e2e::session_vars();
    gone.push_back("QEL_API_TOKEN");
    return gone;
  }
  qel::e2e::Ran qel(std::vector<std::string> args) const {
    auto r = qel::e2e::run_child(options(std::move(args)), {.out = true}, 60s);
    if (!r.trouble.empty()) ADD_FAILURE() << r.trouble;
    return r;
  }
  void SetUp() override {
    ExportedHomeTest::SetUp();
    ASSERT_TRUE(qel::store::identity::load_or_mint_node_key());
    node_ = *qel::store::identity::own_node_hex();
    qel::test::put(t_.home / "vunery" / "alice" / "info.json", "{}");
  }
  fs::path grants() const { return t_.home / "identity" / "trust" / "grants.json"; }
  std::string node_;
};

// The grant store a few KiB short of its bound: a grant that fits is taken, and one whose
// qualifier would take the file past the bound is refused, naming the bound, with
// nothing of it kept.
TEST_F(StateFilesE2E, AGrantThatWouldPassTheStoresBoundIsRefusedWithNothingKept) {
  qel::store::GrantStore seeded;
  seeded.add("spawn-shell", "alice", node_, std::string(state_file_limit - 8192, 'q'));
  ASSERT_TRUE(qel::store::grants::save_store(seeded));
  ASSERT_LT(fs::file_size(grants()), state_file_limit - 4096);

  auto fits = qel({"grant", "add", "spawn-shell", "alice", "--qualifier", "bash"});
  EXPECT_EQ(fits.code, 0) << fits.out << fits.err;
  const std::string before = qel::test::slurp(grants());

  auto past = qel({"grant", "add", "spawn-shell", "alice", "--qualifier", std::string(10000, 'z')});
  EXPECT_EQ(past.code, 1) << past.out << past.err;
  const std::string said = past.out + past.err;
  EXPECT_NE(said.find("GRANT_FAIL: " + grants().string() + " would be "), std::string::npos) << said;
  EXPECT_NE(said.find(" bytes, past the 4 MiB its readers take — nothing was kept"), std::string::npos) << said;
  EXPECT_TRUE(qel::test::slurp(grants()) == before) << "the store changed: " << fs::file_size(grants()) << " bytes now";
  EXPECT_LE(fs::file_size(grants()), state_file_limit);
}

// A grant store past its bound is not listed as "no grants" without a word: the listing
// says the file was not read and why.
TEST_F(StateFilesE2E, AListingThatMeetsAStorePastItsBoundSaysSo) {
  qel::store::GrantStore seeded;
  seeded.add("spawn-shell", "alice", node_, "bash");
  ASSERT_TRUE(qel::store::grants::save_store(seeded));
  std::string text = qel::test::slurp(grants());
  text.resize(state_file_limit + 1, ' ');
  qel::test::put(grants(), text);

  auto listed = qel({"grant", "list"});
  const std::string said = listed.out + listed.err;
  EXPECT_NE(said.find("STATE_FILE_TOO_LARGE: " + grants().string() +
                      " is larger than 4 MiB, too large for a state file; not read"),
            std::string::npos)
      << said;
  // And at the bound itself the file is read as it is.
  text.resize(state_file_limit);
  qel::test::put(grants(), text);
  auto whole = qel({"grant", "list"});
  EXPECT_EQ(whole.code, 0) << whole.out << whole.err;
  EXPECT_NE(whole.out.find("spawn-shell"), std::string::npos) << whole.out << whole.err;
  EXPECT_EQ((whole.out + whole.err).find("STATE_FILE_TOO_LARGE"), std::string::npos) << whole.out << whole.err;
}

// A digest log larger than any this build leaves (an older build's) is not taken for an
// empty one: the digest shows its newest turns, and both the command and the daemon's
// log say that the older part was not read.
TEST_F(StateFilesE2E, ADigestLogPastItsBoundShowsItsNewestTurnsAndSaysSo) {
  const fs::path dir = t_.home / "vunery" / "big";
  std::string log;
  for (std::size_t i = 0; log.size() <= qel::store::perch_logs::kLogReadMax; ++i)
    log += R"({"role":"input","text":"old )" + std::to_string(i) + " " + std::string(2000, 'o') + "\"}\n";
  log += R"({"role":"input","text":"the newest"})" "\n";
  qel::test::put(dir / "digest.log", log);
  qel::test::put(dir / ".idle", "");
  ASSERT_NO_FATAL_FAILURE(spawn_daemon());
  ASSERT_TRUE(qel::e2e::eventually([] { return qel::client::is_running(); }, 30s)) << this->log();

  auto digest = qel({"endpoint", "digest", "big", "--json"});
  EXPECT_EQ(digest.code, 0) << digest.err;
  EXPECT_NE(digest.out.find("the newest"), std::string::npos) << digest.err;
  const std::string words = "DIGEST_LOG_TOO_LARGE: " + (dir / "digest.log").string() + " is " +
                            std::to_string(log.size()) + " bytes, past the " +
                            std::to_string(qel::store::perch_logs::kLogReadMax) + " bytes a digest log holds";
  EXPECT_NE(digest.err.find(words), std::string::npos) << digest.err;
  EXPECT_TRUE(qel::e2e::eventually([&] { return this->log().find(words) != std::string::npos; }, 30s)) << this->log();
}

}  // namespace
