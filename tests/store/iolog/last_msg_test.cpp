// Last-message observations in a perch and size-capped observation logs, on a
// temporary state home.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "store/iolog/last_msg.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace {

using namespace qel::store;
namespace fs = std::filesystem;

// Words are split at runs of white space, including U+3000 and U+00A0, and joined again with
// single spaces. The flag is set only when a word was left out, so ten words give false and eleven
// give true. An event of type msg is reduced to its body first; one of another type is kept with
// its markup.
TEST(LastMsg, ExcerptIsTheFirstTenWords) {
  struct Case {
    std::string text;
    std::string excerpt;
    bool truncated;
  };
  const Case cases[] = {
      {"hello   there\n general", "hello there general", false},
      {"1 2 3 4 5 6 7 8 9 10", "1 2 3 4 5 6 7 8 9 10", false},
      {"1 2 3 4 5 6 7 8 9 10 11", "1 2 3 4 5 6 7 8 9 10", true},
      {"", "", false},
      {"\u3000a\u00a0b ", "a b", false},
      {R"(<EVENT type="msg" from="x">ping</EVENT>)", "ping", false},
      {R"(<EVENT type="user-msg" from="x">ping</EVENT>)", R"(<EVENT type="user-msg" from="x">ping</EVENT>)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(last_msg::excerpt(c.text), std::make_pair(c.excerpt, c.truncated)) << c.text;
}

TEST(LastMsg, EachDirectionHasItsOwnFile) {
  qel::test::TempHome home("qel-lastmsg");
  const fs::path perch = home.perch("ep");
  ASSERT_TRUE(last_msg::write(perch, true, std::nullopt, "hi there", 5));
  ASSERT_TRUE(last_msg::write(perch, false, std::string("bob@lab"), "bye", 6));
  EXPECT_EQ(qel::test::slurp(perch / "last-msg-in.json"), R"({"at_ms":5,"excerpt":"hi there","truncated":false})");
  EXPECT_EQ(qel::test::slurp(perch / "last-msg-out.json"),
            R"({"at_ms":6,"peer":"bob@lab","excerpt":"bye","truncated":false})");
  EXPECT_EQ(last_msg::read(perch, true), (LastMsg{5, std::nullopt, "hi there", false}));
  EXPECT_EQ(last_msg::read(perch, false)->peer, "bob@lab");
  // A damaged file and a missing one both read as no observation, not as an error.
  std::ofstream(perch / "last-msg-in.json", std::ios::trunc) << "{";
  EXPECT_EQ(last_msg::read(perch, true), std::nullopt);
  EXPECT_EQ(last_msg::read(home.perch("none"), true), std::nullopt);
}

TEST(ObservationLog, AppendsUntilPastTheCap) {
  qel::test::TempHome home("qel-obs");
  obs::append_line("rc-establish.log", "RC_ESTABLISH a=\"b\"\tc");
  const fs::path file = home.path() / "logs" / "obs" / "rc-establish.log";
  const std::string first = qel::test::slurp(file);
  // This call takes no time from the caller, so only the start of the stamp can be checked.
  ASSERT_TRUE(first.starts_with("t=")) << first;
  EXPECT_TRUE(first.ends_with(" RC_ESTABLISH a=\"b\"\tc\n")) << first;

  const fs::path dir = home.path() / "capped";
  fs::create_directories(dir);
  // The cap is tested against the size before the write, so a file exactly at the cap still grows
  // by one line, and one a byte larger is left alone.
  for (std::uint64_t size : {obs::kLogCap, obs::kLogCap + 1}) {
    const fs::path f = dir / ("log" + std::to_string(size));
    // The stream creates the file and truncate stretches it to size without writing the content.
    // If creation fails, the empty path makes truncate fail too.
    ASSERT_EQ(::truncate(std::ofstream(f).good() ? f.c_str() : "", static_cast<off_t>(size)), 0);
    obs::append_line_in(dir, f.filename().string(), "x", 7);
    const std::uint64_t want = size == obs::kLogCap ? size + 6 : size;  // "t=7 x\n"
    EXPECT_EQ(fs::file_size(f), want) << size;
  }
}

}  // namespace
