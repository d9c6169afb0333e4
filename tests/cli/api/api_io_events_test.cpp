#include "cli/api/api_io_events.hpp"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "cli/home.hpp"
#include "platform/fs/fs.hpp"
#include "store/iolog/iolog.hpp"
#include "store/perch/perch.hpp"

using namespace qel::cli::api;
using qel::cli::testing::TempHome;
namespace perch = qel::store::perch;
namespace fs = std::filesystem;

namespace {
namespace api_io_events_test {

struct Out {
  int code;
  std::string out;
  std::string err;
  bool operator==(const Out&) const = default;
};

template <class F>
Out run(F f) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  int code = f();
  std::string out = ::testing::internal::GetCapturedStdout();
  return {code, out, ::testing::internal::GetCapturedStderr()};
}

void append(const std::string& kind, const std::string& payload, std::optional<std::string> peer = std::nullopt,
            bool mid = false, bool truncated = false) {
  qel::store::IoLogRow row;
  row.at_ms = 1000;
  row.kind = kind;
  row.payload = payload;
  row.peer = std::move(peer);
  row.mid = mid;
  row.truncated = truncated;
  ASSERT_TRUE(qel::store::iolog::append(perch::endpoint_dir("a"), row));
}

std::string cursor_text(const std::string& sid) {
  return qel::platform::fs::read_file(io_events_cursor_path(sid, "a")).value_or("<none>");
}

TEST(IoEventsReader, NoCursorSourceIsAUsageError) {
  TempHome home;
  home.perch("a");
  EXPECT_EQ(run([] { return io_events("a", std::nullopt, std::nullopt, std::nullopt, false); }),
            (Out{2, "",
                 "IO_EVENTS_NO_CURSOR:a needs --session-id (a per-session cursor) or --after <seq> (your own cursor) "
                 "— a poll with no cursor could only replay the whole log\n"}));
}

TEST(IoEventsReader, SessionCursorSeedsSilentlyThenAnswersOnlyNewRows) {
  TempHome home;
  home.perch("a");
  append("USER_INPUT", "hello");
  append("AGENT_OUTPUT", "first line\r\nsecond line");

  EXPECT_EQ(run([] { return io_events("a", std::string("s:1"), std::nullopt, std::nullopt, false); }),
            (Out{0, "", ""}));
  EXPECT_EQ(cursor_text("s:1"), "2");
  EXPECT_TRUE(fs::exists(home.path() / "sessions" / "s_1" / "io-events" / "a.cursor"));
  // A second session seeds in JSON, answering the empty envelope.
  EXPECT_EQ(run([] { return io_events("a", std::string("s2"), std::nullopt, std::nullopt, true); }).out,
            "{\n  \"cursor\": 2,\n  \"seeded\": true,\n  \"more\": false,\n  \"events\": []\n}\n");

  EXPECT_EQ(run([] { return io_events("a", std::string("s:1"), std::nullopt, std::nullopt, false); }).out, "");
  append("MSG_IN", "ping\nmore", std::string("peer-b"), false, true);
  append("AGENT_OUTPUT", std::string(130, 'x'), std::nullopt, true);
  EXPECT_EQ(run([] { return io_events("a", std::string("s:1"), std::nullopt, std::nullopt, false); }).out,
            "3 MSG_IN peer=peer-b (truncated) ping\n4 AGENT_OUTPUT " + std::string(120, 'x') + "\n");
  EXPECT_EQ(cursor_text("s:1"), "4");

  // A padded cursor reads; letters or a sign alone seed again and answer nothing.
  ASSERT_TRUE(qel::platform::fs::write_file(io_events_cursor_path("s:1", "a"), " 2\n"));
  EXPECT_EQ(run([] { return io_events("a", std::string("s:1"), std::nullopt, std::nullopt, false); }).out,
            "3 MSG_IN peer=peer-b (truncated) ping\n4 AGENT_OUTPUT " + std::string(120, 'x') + "\n");
  for (const char* bad : {"-1", "abc", "+", ""}) {
    ASSERT_TRUE(qel::platform::fs::write_file(io_events_cursor_path("s:1", "a"), bad));
    EXPECT_EQ(run([] { return io_events("a", std::string("s:1"), std::nullopt, std::nullopt, false); }).out, "")
        << bad;
    EXPECT_EQ(cursor_text("s:1"), "4") << bad;
  }
}

TEST(IoEventsReader, AfterAndLimitPageWithoutTouchingTheSessionCursor) {
  TempHome home;
  home.perch("a");
  for (int i = 1; i <= 5; ++i) append("USER_INPUT", "row " + std::to_string(i));
  (void)run([] { return io_events("a", std::string("s"), std::nullopt, std::nullopt, false); });
  ASSERT_TRUE(qel::platform::fs::write_file(io_events_cursor_path("s", "a"), "1"));

  EXPECT_EQ(run([] { return io_events("a", std::string("s"), 3, 1, false); }).out,
            "4 USER_INPUT row 4\n… more rows remain past --limit; poll again to continue\n");
  EXPECT_EQ(cursor_text("s"), "1");  // --after wins and writes no cursor

  // The limit stops the session cursor at the last row answered.
  EXPECT_EQ(run([] { return io_events("a", std::string("s"), std::nullopt, 2, false); }).out,
            "2 USER_INPUT row 2\n3 USER_INPUT row 3\n… more rows remain past --limit; poll again to continue\n");
  EXPECT_EQ(cursor_text("s"), "3");
  // A limit of 0: nothing written in text, `more` in JSON, the cursor stays.
  EXPECT_EQ(run([] { return io_events("a", std::string("s"), std::nullopt, 0, false); }).out, "");
  EXPECT_EQ(run([] { return io_events("a", std::string("s"), std::nullopt, 0, true); }).out,
            "{\n  \"cursor\": 3,\n  \"seeded\": false,\n  \"more\": true,\n  \"events\": []\n}\n");
  EXPECT_EQ(cursor_text("s"), "3");

  auto json = run([] { return io_events("a", std::nullopt, 4, std::nullopt, true); }).out;
  EXPECT_EQ(json,
            "{\n  \"cursor\": 5,\n  \"seeded\": false,\n  \"more\": false,\n  \"events\": [\n    {\n      \"seq\": 5,\n"
            "      \"at_ms\": 1000,\n      \"kind\": \"USER_INPUT\",\n      \"payload\": \"row 5\"\n    }\n  ]\n}\n");
}

TEST(IoEventsReader, MissingLogAnswersNothingAndCursorZero) {
  TempHome home;
  EXPECT_EQ(run([] { return io_events("a", std::nullopt, 0, std::nullopt, true); }).out,
            "{\n  \"cursor\": 0,\n  \"seeded\": false,\n  \"more\": false,\n  \"events\": []\n}\n");
}

}  // namespace api_io_events_test
}  // namespace
