#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/fs/fs.hpp"
#include "store/iolog/sessions_log.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

using namespace qel::store;
namespace sfs = std::filesystem;

namespace {

SessionEntry entry(std::string id) {
  SessionEntry e;
  e.ts = "2026-01-01T00:00:00Z";
  e.session_id = std::move(id);
  return e;
}

namespace marked = qel::test::marked;
using qel::test::put;

class SessionsLog : public ::testing::Test {
 protected:
  qel::test::TempHome home;
  sfs::path dir = home.path() / "perch";
  sfs::path log = dir / "sessions.log";
};

TEST_F(SessionsLog, FirstAppendCreatesThePerchAndWritesOrdinalZero) {
  auto r = sessions_log::append(dir, entry("s1"));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r);
  EXPECT_EQ(marked::slurp(log), "{\"ts\":\"2026-01-01T00:00:00Z\",\"session_id\":\"s1\",\"trigger\":\"boot\",\"ordinal\":0}\n");
}

TEST_F(SessionsLog, RepeatOfTheNewestIsSkippedButAnOlderRepeatIsNot) {
  ASSERT_TRUE(sessions_log::append(dir, entry("a")).value());
  ASSERT_TRUE(sessions_log::append(dir, entry("b")).value());
  auto before = marked::slurp(log);
  EXPECT_FALSE(sessions_log::append(dir, entry("b")).value());
  EXPECT_EQ(marked::slurp(log), before);
  EXPECT_TRUE(sessions_log::append(dir, entry("a")).value());
  auto all = sessions_log::read_all(dir);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2].session_id, "a");
  EXPECT_EQ(all[2].ordinal, 2u);
}

TEST_F(SessionsLog, OldEntriesGetPositionsAndBadLinesAreDropped) {
  put(log,
      "{\"ts\":\"t\",\"session_id\":\"x\",\"trigger\":\"boot\"}\n"
      "not json\n"
      "   \n"
      "{\"ts\":\"t\",\"session_id\":\"y\",\"trigger\":\"clear\"} trailing\n"
      "{\"ts\":\"t\",\"session_id\":\"z\",\"trigger\":\"compact\",\"cwd\":\"/w\"}\r\n");
  auto all = sessions_log::read_all(dir);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].trigger, SessionTrigger::Compact);
  EXPECT_EQ(all[1].cwd, "/w");
  auto numbered = sessions_log::read_last_numbered(dir, 1);
  ASSERT_EQ(numbered.size(), 1u);
  EXPECT_EQ(numbered[0].ordinal, 1u);
  ASSERT_TRUE(sessions_log::append(dir, entry("n")).value());
  EXPECT_EQ(marked::slurp(log),
            "{\"ts\":\"t\",\"session_id\":\"x\",\"trigger\":\"boot\",\"ordinal\":0}\n"
            "{\"ts\":\"t\",\"session_id\":\"z\",\"trigger\":\"compact\",\"cwd\":\"/w\",\"ordinal\":1}\n"
            "{\"ts\":\"2026-01-01T00:00:00Z\",\"session_id\":\"n\",\"trigger\":\"boot\",\"ordinal\":2}\n");
}

TEST_F(SessionsLog, KeepsTheNewestSixtyFourWhileOrdinalsCountOn) {
  for (int i = 0; i < 65; ++i) ASSERT_TRUE(sessions_log::append(dir, entry("s" + std::to_string(i))).value());
  auto all = sessions_log::read_all(dir);
  ASSERT_EQ(all.size(), 64u);
  EXPECT_EQ(all.front().session_id, "s1");
  EXPECT_EQ(all.front().ordinal, 1u);
  EXPECT_EQ(all.back().ordinal, 64u);
  auto last = sessions_log::read_last(dir, 2);
  ASSERT_EQ(last.size(), 2u);
  EXPECT_EQ(last[0].session_id, "s63");
  EXPECT_EQ(last[1].session_id, "s64");
  EXPECT_TRUE(sessions_log::read_last(dir, 0).empty());
}

TEST_F(SessionsLog, InvalidUtf8AnywhereReadsAsEmpty) {
  put(log, "{\"ts\":\"t\",\"session_id\":\"x\",\"trigger\":\"boot\"}\n\xff\n");
  EXPECT_TRUE(sessions_log::read_all(dir).empty());
  EXPECT_TRUE(sessions_log::read_all(home.path() / "absent").empty());
}

}  // namespace
