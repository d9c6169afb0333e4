/*
 * Checks the event journal of a perch, in which a row is stored as a sequence number, a tab, a
 * JSON object and a line feed. The codec and sequence tests work on strings alone. Most of the
 * others put a journal on disk or grow one with append, then compare the number returned, the
 * exact bytes left in io-events.log and what read_rows and last_seq report. Expected bytes come
 * from json_line, which spells out by hand what append should write for a row from iolog_row, so a
 * change to the row format must reach both helpers.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs/fs.hpp"
#include "store/iolog/iolog.hpp"
#include "store/perch/perch.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

using namespace qel::store;
namespace sfs = std::filesystem;

namespace {

// The default time of 1 matches the constant in json_line; a row given another time no longer
// compares equal to that helper's text.
IoLogRow iolog_row(std::string payload, std::uint64_t at = 1) {
  IoLogRow r;
  r.at_ms = at;
  r.kind = "MSG_IN";
  r.payload = std::move(payload);
  return r;
}

namespace marked = qel::test::marked;
using qel::test::put;

// The payload is pasted in without escaping, so it must hold no quotes, backslashes or control
// characters. For example, json_line(2, "b") gives the number 2, a tab, the object with payload b,
// and a line feed.
std::string json_line(std::uint64_t seq, const std::string& payload) {
  return std::to_string(seq) + "\t{\"at_ms\":1,\"kind\":\"MSG_IN\",\"payload\":\"" + payload + "\"}\n";
}

// Each piece keeps its own line feed, so a torn last line never compares equal to a finished one:
// "a\nb" gives "a\n" and "b". Empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    auto end = nl == std::string::npos ? text.size() : nl + 1;
    out.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  return out;
}

}  // namespace

// False flags and unset optionals are omitted, and the member order is fixed, because the tests
// here compare whole strings.
TEST(IoLogRowCodec, WrittenFormLeavesOutDefaults) {
  IoLogRow r = iolog_row("hi");
  EXPECT_EQ(iolog::row_json(r), R"({"at_ms":1,"kind":"MSG_IN","payload":"hi"})");
  r.mid = true;
  r.peer = "bob";
  r.msg_id = "m1";
  EXPECT_EQ(iolog::row_json(r), R"({"at_ms":1,"kind":"MSG_IN","payload":"hi","peer":"bob","msg_id":"m1","mid":true})");
  r.truncated = true;
  r.digest_seq = 7;
  // Line feed and tab must come out escaped: a raw line feed would split the row in the journal.
  // The slash stays as it is.
  r.payload = "a\nb\t\"c\"\x01/";
  EXPECT_EQ(iolog::row_json(r),
            "{\"at_ms\":1,\"kind\":\"MSG_IN\",\"payload\":\"a\\nb\\t\\\"c\\\"\\u0001/\",\"truncated\":true,"
            "\"digest_seq\":7,\"peer\":\"bob\",\"msg_id\":\"m1\",\"mid\":true}");
  EXPECT_EQ(iolog::parse_row(iolog::row_json(r)), r);
}

// A cut row says how long the whole was, after every other member; a row without the
// member (any row an older build wrote) reads as not saying it, and an older reader,
// which skips members it does not know, reads the new row as before.
TEST(IoLogRowCodec, ACutRowSaysHowLongTheWholeWas) {
  IoLogRow r = iolog_row("first bytes");
  r.truncated = true;
  r.msg_id = "m1";
  r.body_bytes = 307200;
  EXPECT_EQ(iolog::row_json(r),
            R"({"at_ms":1,"kind":"MSG_IN","payload":"first bytes","truncated":true,"msg_id":"m1","body_bytes":307200})");
  EXPECT_EQ(iolog::parse_row(iolog::row_json(r)), r);
  // An earlier build's length, of the stored text, is read as that and nothing more.
  auto earlier = iolog::parse_row(R"({"at_ms":1,"kind":"MSG_IN","payload":"p","truncated":true,"whole_bytes":9})");
  ASSERT_TRUE(earlier);
  EXPECT_EQ(earlier->whole_bytes, 9u);
  EXPECT_EQ(earlier->body_bytes, std::nullopt);
  auto older = iolog::parse_row(R"({"at_ms":1,"kind":"MSG_IN","payload":"first bytes","truncated":true})");
  ASSERT_TRUE(older);
  EXPECT_TRUE(older->truncated);
  EXPECT_EQ(older->whole_bytes, std::nullopt);
  // A negative length makes the whole row unreadable, although the member is optional; it is not
  // read as absent.
  EXPECT_FALSE(iolog::parse_row(R"({"at_ms":1,"kind":"MSG_IN","payload":"p","whole_bytes":-1})"));
}

// Members may come in any order, unknown ones are skipped with their nested values, and a null
// optional reads as unset. A missing required member, a negative time or text after the object
// makes the row unreadable.
TEST(IoLogRowCodec, ReadingRules) {
  auto ok = iolog::parse_row(R"({"payload":"p","x":[1,{"y":2}],"kind":"K","at_ms":3,"peer":null})" "\n");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->at_ms, 3u);
  EXPECT_EQ(ok->peer, std::nullopt);
  EXPECT_FALSE(ok->truncated);
  EXPECT_FALSE(iolog::parse_row(R"({"at_ms":1,"payload":"p"})"));  // no kind
  // A bare array is taken too, with its values in the order time, kind, payload.
  EXPECT_TRUE(iolog::parse_row(R"([1,"K","p"])"));
  EXPECT_FALSE(iolog::parse_row(R"({"at_ms":-1,"kind":"K","payload":"p"})"));
  EXPECT_FALSE(iolog::parse_row(R"({"at_ms":1,"kind":"K","payload":"p"} x)"));
}

// The number is the text before the tab, with blanks around it, a plus sign and leading zeros
// allowed. The blanks include the wide space U+3000, written here as its three UTF-8 bytes. A
// value past 64 bits gives nothing rather than wrapping round.
TEST(IoLogSeq, LineSeqAndMaxSeq) {
  const std::pair<std::string, std::optional<std::uint64_t>> lines[] = {
      {"5\t{}", 5},       {"  +12 \t{}", 12}, {"007\t{}\n", 7},
      {"-1\t{}", {}},     {"+\t{}", {}},      {"\t{}", {}},
      {"x1\t{}", {}},     {"18446744073709551616\t{}", {}},
      {"18446744073709551615\t{}", 18446744073709551615ull}, {"9999999999999999999\t{}", 9999999999999999999ull},
      {"42", {}},         {"\xff\t{}", {}},   {"\xe3\x80\x80" "9\t{}", 9},
  };
  for (auto& [l, want] : lines) EXPECT_EQ(iolog::line_seq(l), want) << l;

  // The largest number wins, not the last one: here 9 is also last, while the renumbering tests
  // below put the largest earlier.
  EXPECT_EQ(iolog::max_seq("5\t{}\n3\t{}\n9\t{}\n"), 9u);
  EXPECT_EQ(iolog::max_seq("-1\t{}\n+\t{}\n\t{}\nx1\t{}\n18446744073709551616\t{}\n"), std::nullopt);
  EXPECT_EQ(iolog::max_seq(""), std::nullopt);
  // The last line counts without a line feed, and a carriage return before one does no harm.
  EXPECT_EQ(iolog::max_seq("4\t{}\r\n6\t{}"), 6u);
  // The journal's own rule: a line without a tab is its own head.
  EXPECT_EQ(iolog::max_seq("3\t{}\n77\r\n"), 77u);
}

TEST(IoLogAppend, FirstAppendCreatesThePerchAndNumbersFromOne) {
  qel::test::TempHome h;
  auto dir = perch::endpoint_dir("alpha-w1");
  auto n = iolog::append(dir, iolog_row("one"));
  ASSERT_TRUE(n) << n.error().text;
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(*iolog::append(dir, iolog_row("two")), 2u);
  EXPECT_EQ(marked::slurp(dir / "io-events.log"), json_line(1, "one") + json_line(2, "two"));
  EXPECT_TRUE(sfs::exists(dir / ".io-events.lock"));
  // The lock file stays behind after the append and holds no data.
  EXPECT_EQ(marked::slurp(dir / ".io-events.lock"), "");
}

// Gaps in the numbers and lines without a number do not count as disorder, so the old bytes stay
// untouched and the new row takes 9 + 1.
TEST(IoLogAppend, InOrderJournalIsNotRenumbered) {
  qel::test::TempHome h;
  auto dir = h.path() / "p";
  put(dir / "io-events.log", json_line(5, "a") + "junk line\n" + json_line(9, "b"));
  EXPECT_EQ(*iolog::append(dir, iolog_row("c")), 10u);
  EXPECT_EQ(marked::slurp(dir / "io-events.log"), json_line(5, "a") + "junk line\n" + json_line(9, "b") + json_line(10, "c"));
}

// The maximum is 7, so the numbered lines become 8 and 9 in file order and the new row 10.
// Starting above the maximum means no old number is handed out again for another row. The note has
// no number and is kept without one, and the text after each tab is unchanged.
TEST(IoLogAppend, OutOfOrderJournalIsRenumberedAboveItsMaximum) {
  qel::test::TempHome h;
  auto dir = h.path() / "p";
  put(dir / "io-events.log", "7\t{\"kept\":1}\nnote\n 3 \t{\"kept\":2}\n");
  EXPECT_EQ(*iolog::append(dir, iolog_row("new")), 10u);
  EXPECT_EQ(marked::slurp(dir / "io-events.log"), "8\t{\"kept\":1}\nnote\n9\t{\"kept\":2}\n" + json_line(10, "new"));
}

TEST(IoLogAppend, OutOfOrderLongJournalKeepsItsNewestThousand) {
  qel::test::TempHome h;
  auto dir = h.path() / "p";
  std::string text;
  // Numbers run from 100 to 1399, with a single 1 in the middle to break the order.
  for (int i = 0; i < 1300; ++i) text += json_line(i == 650 ? 1 : 100 + i, "x");
  put(dir / "io-events.log", text);
  auto n = iolog::append(dir, iolog_row("new"));
  ASSERT_TRUE(n);
  // Max was 1399; the kept 1000 lines become 1400..2399, the new row 2400.
  EXPECT_EQ(*n, 2400u);
  auto lines = lines_of(marked::slurp(dir / "io-events.log"));
  ASSERT_EQ(lines.size(), 1001u);
  EXPECT_EQ(lines.front(), json_line(1400, "x"));
  EXPECT_EQ(lines.back(), json_line(2400, "new"));
}

TEST(IoLogAppend, TrimsPast1250LinesToTheNewest1000) {
  qel::test::TempHome h;
  auto dir = h.path() / "p";
  std::string text;
  for (int i = 1; i <= 1249; ++i) text += json_line(i, "x");
  put(dir / "io-events.log", text);
  // Exactly 1250 lines is still allowed; the trim starts with the 1251st.
  EXPECT_EQ(*iolog::append(dir, iolog_row("a")), 1250u);
  EXPECT_EQ(lines_of(marked::slurp(dir / "io-events.log")).size(), 1250u);
  EXPECT_EQ(*iolog::append(dir, iolog_row("b")), 1251u);
  auto lines = lines_of(marked::slurp(dir / "io-events.log"));
  ASSERT_EQ(lines.size(), 1000u);
  // Of rows 1 to 1251 the newest 1000 remain, so the first is 1251 - 1000 + 1 = 252. Trimming does
  // not renumber them.
  EXPECT_EQ(lines.front(), json_line(252, "x"));
  EXPECT_EQ(lines.back(), json_line(1251, "b"));
}

TEST(IoLogAppend, ExhaustedSequenceRefusesAndChangesNothing) {
  qel::test::TempHome h;
  auto dir = h.path() / "p";
  const std::string text = json_line(18446744073709551615ull, "last");
  put(dir / "io-events.log", text);
  auto r = iolog::append(dir, iolog_row("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "io-events sequence exhausted");
  EXPECT_EQ(r.error().kind, qel::platform::IoKind::Other);
  // The refusal must come before any write, so the journal is compared byte for byte.
  EXPECT_EQ(marked::slurp(dir / "io-events.log"), text);
  // Renumbering that would pass the maximum fails the same way.
  put(dir / "io-events.log", json_line(18446744073709551615ull, "a") + json_line(1, "b"));
  EXPECT_EQ(iolog::append(dir, iolog_row("x")).error().text, "io-events sequence exhausted");
}

TEST(IoLogAppend, TornLastLineIsKeptApartFromTheNewRow) {
  qel::test::TempHome h;
  auto dir = h.path() / "p";
  put(dir / "io-events.log", json_line(1, "a") + "2\t{\"at_ms\":1,\"ki");
  // The torn line still uses up number 2, so the new row gets 3. It must start on a line of its
  // own, or it would be lost inside the torn one.
  EXPECT_EQ(*iolog::append(dir, iolog_row("b")), 3u);
  auto page = iolog::read_rows(dir, 0);
  ASSERT_EQ(page.rows.size(), 2u);
  EXPECT_EQ(page.rows[0].second, 1u);
  EXPECT_EQ(page.rows[1].second, 3u);
  EXPECT_EQ(page.rows[1].first.payload, "b");
}

// A journal far larger than one read, of lines that run across the reads' edges: the
// numbers, the order and a torn end are seen wherever they fall, also in a line split
// between two reads.
TEST(IoLogAppend, LongJournalsAreReadRightAcrossEveryPiece) {
  const std::string big(997, 'p');
  // Lines are numbered 11, 12 and so on; the one at out_of_place gets 1 instead, and 0 leaves all
  // in order.
  auto journal = [&](int lines, int out_of_place) {
    std::string text;
    for (int i = 1; i <= lines; ++i) text += json_line(i == out_of_place ? 1 : 10 + i, big);
    return text;
  };
  // The line that holds the journal's byte 16384, where the first read ends.
  int split = 0;
  for (std::size_t at = 0; at <= 16384; at += json_line(10 + split, big).size()) ++split;
  struct Case {
    std::string what;
    std::string text;
    std::uint64_t seq;
    std::size_t lines_after;
  };
  const std::vector<Case> cases = {
      {"in order", journal(300, 0), 311, 301},
      {"the largest number in the split line", journal(split, 0), 10u + split + 1, std::size_t(split) + 1},
      {"out of order in the split line", journal(300, split), 611, 301},  // renumbered 311..610
      {"out of order in the last line", journal(300, 300), 610, 301},
      {"a torn last line", journal(300, 0) + "311\t{\"at_ms\":1,\"ki", 312, 302},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    qel::test::TempHome h;
    auto dir = h.path() / "p";
    put(dir / "io-events.log", c.text);
    auto n = iolog::append(dir, iolog_row("new"));
    ASSERT_TRUE(n) << n.error().text;
    EXPECT_EQ(*n, c.seq);
    auto lines = lines_of(marked::slurp(dir / "io-events.log"));
    EXPECT_EQ(lines.size(), c.lines_after);
    EXPECT_EQ(lines.back(), json_line(c.seq, "new"));
  }
}

TEST(IoLogAppend, MissingDirectoryThatCannotBeMadeFails) {
  qel::test::TempHome h;
  // A plain file stands where the parent directory would be, so no directory can be made below it.
  put(h.path() / "file", "");
  auto r = iolog::append(h.path() / "file" / "p", iolog_row("x"));
  ASSERT_FALSE(r);
}

TEST(IoLogRead, RowsAfterACursorWithLimitAndWholeFileLastSeq) {
  qel::test::TempHome h;
  auto dir = h.path() / "p";
  for (int i = 1; i <= 5; ++i) ASSERT_TRUE(iolog::append(dir, iolog_row("r" + std::to_string(i), i)));
  auto page = iolog::read_rows(dir, 0, 2);
  ASSERT_EQ(page.rows.size(), 2u);
  EXPECT_EQ(page.rows[0].second, 1u);
  EXPECT_EQ(page.rows[1].first.payload, "r2");
  // The last number covers the whole journal, whatever the cursor or limit, so a caller can tell
  // that more rows remain.
  EXPECT_EQ(page.last_seq, 5u);
  page = iolog::read_rows(dir, 3);
  ASSERT_EQ(page.rows.size(), 2u);
  EXPECT_EQ(page.rows[0].second, 4u);
  page = iolog::read_rows(dir, UINT64_MAX);
  EXPECT_TRUE(page.rows.empty());
  EXPECT_EQ(page.last_seq, 5u);
  EXPECT_EQ(iolog::last_seq(dir), 5u);
}

TEST(IoLogRead, BadLinesAreSkippedButNumberedOnesStillCount) {
  qel::test::TempHome h;
  auto dir = h.path() / "p";
  put(dir / "io-events.log", json_line(1, "ok") + "a\t{}\nno tab here\n12\tnot json\n-3\t{}\n" +
                                 "13\t{\"at_ms\":1,\"kind\":\"K\",\"payload\":\"\xff\"}\n");
  auto page = iolog::read_rows(dir, 0);
  ASSERT_EQ(page.rows.size(), 1u);
  EXPECT_EQ(page.rows[0].first.payload, "ok");
  EXPECT_EQ(page.last_seq, 13u);
}

TEST(IoLogRead, MissingJournalIsEmpty) {
  qel::test::TempHome h;
  auto dir = h.path() / "nothing";
  auto page = iolog::read_rows(dir, 0);
  EXPECT_TRUE(page.rows.empty());
  EXPECT_EQ(page.last_seq, 0u);
  EXPECT_EQ(iolog::last_seq(dir), 0u);
  // Reading must not create the perch as a side effect.
  EXPECT_FALSE(sfs::exists(dir));
  sfs::create_directories(dir);
  put(dir / "io-events.log", "");
  EXPECT_EQ(iolog::last_seq(dir), 0u);
}

TEST(IoLogLastSeq, ReadsOnlyTheTailOfALargeJournal) {
  qel::test::TempHome h;
  auto dir = h.path() / "p";
  // The head holds a larger number than the tail: only the tail may count.
  std::string text = json_line(999999, "old");
  std::string pad(200, 'x');
  std::uint64_t seq = 1;
  while (text.size() < 300000) text += json_line(seq++, pad);
  text += json_line(seq, "newest");
  put(dir / "io-events.log", text);
  EXPECT_EQ(iolog::last_seq(dir), seq);
  // Reading rows scans the whole file and so does find the large number at the head.
  EXPECT_EQ(iolog::read_rows(dir, UINT64_MAX).last_seq, 999999u);

  // A tail without a line feed falls back to the whole file.
  put(dir / "io-events.log", json_line(41, "a") + "42\t" + std::string(300000, 'y'));
  EXPECT_EQ(iolog::last_seq(dir), 42u);
  // A tail whose only line feed is its last byte, too.
  put(dir / "io-events.log", json_line(50, "a") + "7\t" + std::string(300000, 'y') + "\n");
  // Dropping everything up to that line feed would leave an empty tail. The whole file gives 50,
  // where the last line alone would give 7.
  EXPECT_EQ(iolog::last_seq(dir), 50u);
}

// The directory does not exist yet, so the two children also compete to create it and the journal.
// The children are forked before the reader thread starts, so each begins as a copy of a process
// without that thread.
TEST(IoLogConcurrency, TwoProcessesAppendWithoutLostOrTornRows) {
  qel::test::TempHome h;
  auto dir = h.path() / "p";
  constexpr int kPerProcess = 700;  // together past the trim threshold
  int pipes[2];
  ASSERT_EQ(::pipe(pipes), 0);
  std::vector<pid_t> kids;
  for (int k = 0; k < 2; ++k) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(pipes[0]);
      for (int i = 0; i < kPerProcess; ++i) {
        auto n = iolog::append(dir, iolog_row("p" + std::to_string(k) + "-" + std::to_string(i), i));
        // Zero marks a failed append, since real numbers start at 1; the parent checks that none
        // arrived.
        std::uint64_t v = n ? *n : 0;
        // Writes this small to a pipe are not interleaved, so both children can share one pipe.
        // Leaving through _exit keeps a child from running the parent's cleanup, such as that of
        // the temporary home.
        if (::write(pipes[1], &v, sizeof v) != sizeof v) ::_exit(3);
      }
      ::_exit(0);
    }
    kids.push_back(pid);
  }
  ::close(pipes[1]);

  // A reader in this process sees only whole, consecutively numbered rows.
  std::atomic<bool> stop{false};
  // Counted here and checked after the join, because a fatal assertion that returned while the
  // thread was still joinable would end the process.
  std::atomic<int> bad_pages{0};
  std::thread reader([&] {
    while (!stop) {
      auto page = iolog::read_rows(dir, 0);
      for (std::size_t i = 1; i < page.rows.size(); ++i)
        if (page.rows[i].second != page.rows[i - 1].second + 1) ++bad_pages;
      if (!page.rows.empty() && page.rows.back().second != page.last_seq) ++bad_pages;
    }
  });

  // A multiset keeps duplicates, so a number handed out twice shows up as a difference from the
  // set below. The read loop ends once every write end is closed, which is why the parent closed
  // its own.
  std::multiset<std::uint64_t> got;
  std::uint64_t v;
  while (::read(pipes[0], &v, sizeof v) == sizeof v) got.insert(v);
  ::close(pipes[0]);
  for (pid_t pid : kids) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // Set only after both children have ended, so the reader runs alongside all their appends.
  stop = true;
  reader.join();

  ASSERT_EQ(got.size(), 2u * kPerProcess);
  EXPECT_EQ(got.count(0), 0u);
  std::set<std::uint64_t> distinct(got.begin(), got.end());
  EXPECT_EQ(distinct.size(), got.size());
  EXPECT_EQ(*distinct.begin(), 1u);
  EXPECT_EQ(*distinct.rbegin(), 2u * kPerProcess);
  EXPECT_EQ(bad_pages.load(), 0);

  auto page = iolog::read_rows(dir, 0);
  auto lines = lines_of(marked::slurp(dir / "io-events.log"));
  EXPECT_EQ(page.rows.size(), lines.size());
  // 1400 appends bring one trim, at the 1251st row, and 149 rows follow it, which gives 1149
  // lines; the test accepts the range that trimming allows.
  EXPECT_GE(lines.size(), 1000u);
  EXPECT_LE(lines.size(), 1250u);
  EXPECT_EQ(page.last_seq, 2u * kPerProcess);
  EXPECT_EQ(iolog::last_seq(dir), 2u * kPerProcess);
}
