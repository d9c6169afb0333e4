// The perch's append-only logs on real files: dispatch results written and read back
// row by row, and the free-text history and digest logs.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/fs/fs.hpp"
#include "store/iolog/dispatchlog.hpp"
#include "store/iolog/perch_logs.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace dl = qel::store::dispatchlog;
namespace sl = qel::store::perch_logs;
using qel::store::DispatchResult;
using qel::store::DispatchStatus;
using qel::test::slurp;

// A status without data is written as a bare string, one with data as an object around it, and an
// unset target is left out.
TEST(DispatchResults, RowsAreCompactLinesReadBackInOrder) {
  qel::test::TempDir dir{"qel-dispatch"};
  const auto perch = dir.path() / "vunery" / "alpha";
  // An empty batch succeeds without creating the directory; the later append has to create both
  // missing levels.
  ASSERT_TRUE(dl::append_results(perch, {}));
  EXPECT_FALSE(fs::exists(perch));

  const std::vector<DispatchResult> rows = {
      {"alpha", "beta", DispatchStatus::NotDelivered{3}, 42},
      {"alpha", "beta", DispatchStatus::NotDelivered{-7}, 43},
      {"alpha", std::nullopt, DispatchStatus::SealMinted{}, 44},
      {"alpha", std::nullopt, DispatchStatus::SealRefused{"no \"key\""}, 45},
      {"alpha", "gamma", DispatchStatus::Delivered{}, 46},
      {"alpha", "delta", DispatchStatus::NoPerch{}, 47},
  };
  ASSERT_TRUE(dl::append_results(perch, rows));
  const auto text = slurp(perch / "dispatch-results.jsonl");
  EXPECT_TRUE(text.starts_with(R"({"from":"alpha","target":"beta","status":{"not_delivered":{"code":3}},"at_ms":42})"
                               "\n"
                               R"({"from":"alpha","target":"beta","status":{"not_delivered":{"code":-7}},"at_ms":43})"
                               "\n"
                               R"({"from":"alpha","status":"seal_minted","at_ms":44})"
                               "\n"))
      << text;
  // Reading back covers all six rows, also the three not compared as text above, such as the
  // reason with quotes in it.
  EXPECT_EQ(dl::read_results(perch), rows);
}

// Only the first and the sixth line give rows. A status without data is also taken as an object
// holding null, and blanks, a carriage return and unknown members are ignored. The others are
// dropped one by one: blank, a not_delivered without its code, an unknown status, no time, a
// repeated member, and a line cut short.
TEST(DispatchResults, UnreadableLinesAreSkipped) {
  qel::test::TempDir dir{"qel-dispatch"};
  const std::vector<std::string> lines = {
      R"({"from":"a","status":{"delivered":null},"at_ms":1})",
      "",
      "   ",
      R"({"from":"a","status":"not_delivered","at_ms":2})",
      R"({"from":"a","status":"vanished","at_ms":3})",
      R"({"from":"a","status":"no_perch"})",
      R"({"from":"a","from":"b","status":"no_perch","at_ms":4})",
      R"(  {"extra":true,"at_ms":5,"status":"seal_minted","from":"a"}  )" "\r",
      R"({"from":"a","status":"deliv)",
  };
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  text.pop_back();  // the last line was cut short
  qel::test::put(dir.path() / "dispatch-results.jsonl", text);
  EXPECT_EQ(dl::read_results(dir.path()), (std::vector<DispatchResult>{
                                              {"a", std::nullopt, DispatchStatus::Delivered{}, 1},
                                              {"a", std::nullopt, DispatchStatus::SealMinted{}, 5},
                                          }));
  EXPECT_TRUE(dl::read_results(dir.path() / "none").empty());
}

// A line feed is added only when the record does not already end in one.
TEST(SessionLogs, HistoryAndDigestRecordsEndInOneLineFeed) {
  qel::test::TempDir dir{"qel-perch-logs"};
  const auto perch = dir.path() / "new" / "perch";
  ASSERT_TRUE(sl::append_history(perch, "first"));
  ASSERT_TRUE(sl::append_history(perch, "second\n"));
  // Line feeds inside a history record are kept as they are, so one record may cover several
  // lines.
  ASSERT_TRUE(sl::append_history(perch, "two\nlines"));
  EXPECT_EQ(slurp(perch / "history.log"), "first\nsecond\ntwo\nlines\n");

  ASSERT_TRUE(sl::append_digest(perch, "free text"));
  // A digest entry is written as JSON, where the inner line feed is escaped, so it stays on one
  // line.
  ASSERT_TRUE(sl::append_digest_entry(perch, "live", "said \"hi\"\nthen left", "2026-01-02T03:04:05Z"));
  EXPECT_EQ(slurp(perch / "digest.log"),
            "free text\n"
            R"({"context_kind":"live","body":"said \"hi\"\nthen left","ts":"2026-01-02T03:04:05Z"})"
            "\n");
}

// A record of `n` bytes whose end names it.
std::string record_of(std::size_t n, std::size_t i) {
  // The tag is part of the n bytes: record_of(1000, 12) is 997 letters and "#12". n must be at
  // least the length of the tag, or the unsigned subtraction wraps round.
  std::string tag = "#" + std::to_string(i);
  return std::string(n - tag.size(), 'r') + tag;
}

// Both perch logs, each with its own append.
struct PerchLog {
  std::string_view file;
  // Both append functions must keep this one signature for the tests to run over either log.
  qel::Result<void, qel::platform::IoError> (*append)(const fs::path&, std::string_view);
  // Used as it stands in the messages and in capitals in the warning, so it must be made of
  // lowercase ASCII letters.
  const char* kind;
  const char* word;  // what its reader builds from the records it reads
};
const PerchLog kLogs[] = {
    {sl::kDigestLog, sl::append_digest, "digest", "is built from"},
    {sl::kHistoryLog, sl::append_history, "history", "is read from"},
};

// One record of the bound is taken, one byte past it is refused with nothing kept.
TEST(PerchLogBound, ARecordOfTheBoundIsKeptAndOneBytePastItIsRefusedWithNothingKept) {
  for (const auto& l : kLogs) {
    SCOPED_TRACE(l.file);
    qel::test::TempDir dir{"qel-perch-log"};
    const auto perch = dir.path() / "perch";
    const fs::path file = perch / std::string(l.file);
    const std::string whole = record_of(sl::kLogRecordMax, 1);
    ASSERT_TRUE(l.append(perch, whole));
    ASSERT_TRUE(l.append(perch, whole + "\n"));  // its line feed is not counted
    const std::string before = slurp(file);
    // Both appends store the same bytes, the record and one line feed, whether or not the caller
    // supplied it.
    EXPECT_EQ(before.size(), 2 * (sl::kLogRecordMax + 1));
    auto past = l.append(perch, whole + "x");
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().text, std::string("the record is 1048577 bytes, past the 1048576 bytes a ") + l.kind +
                                     " record holds — nothing was kept");
    // Compared as a plain truth value, so that a failure does not print two logs of megabytes
    // each.
    EXPECT_TRUE(slurp(file) == before) << "the log changed";
  }
}

// Appends past the log's bound let its oldest records go, whole: the log stays within
// what its reader takes and always ends with the newest record.
TEST(PerchLogBound, PastItsBoundTheOldestRecordsGoAndTheNewestStayWhole) {
  for (const auto& l : kLogs) {
    SCOPED_TRACE(l.file);
    qel::test::TempDir dir{"qel-perch-log"};
    const auto perch = dir.path() / "perch";
    const fs::path file = perch / std::string(l.file);
    // Just below the largest record, so that few appends fill the log.
    constexpr std::size_t kRecord = sl::kLogRecordMax - 1000;
    std::size_t most = 0;
    // About twice as many records as the bound holds, so the oldest must be dropped again and
    // again.
    for (std::size_t i = 0; i < 2 * sl::kLogBound / kRecord; ++i) {
      ASSERT_TRUE(l.append(perch, record_of(kRecord, i)));
      const std::string log = slurp(file);
      most = std::max(most, log.size());
      ASSERT_TRUE(log.ends_with(record_of(kRecord, i) + "\n")) << i;
      // Every stored record takes kRecord + 1 bytes, so a size that is not a multiple of that
      // means part of one was left.
      ASSERT_EQ(log.size() % (kRecord + 1), 0u) << "a record was cut at " << i;
    }
    EXPECT_LE(most, sl::kLogBound);
    // The log must also fill up before anything is dropped: at its largest, one more record would
    // not have fitted. This catches a writer that discards too much.
    EXPECT_GT(most, sl::kLogBound - kRecord - 1);
    auto read = sl::read_log(perch, l.file);
    ASSERT_TRUE(read);
    // Whatever the writer leaves is within the reader's bound and comes back complete.
    EXPECT_TRUE(*read == slurp(file));
  }
}

// A log larger than any the writer leaves (an older build's) is read as its newest whole
// records within the reader's bound, and the reader says so once.
TEST(PerchLogBound, ALargerLogIsReadAsItsNewestRecordsAndSaidToBeLarger) {
  for (const auto& l : kLogs) {
    SCOPED_TRACE(l.file);
    qel::test::TempDir dir{"qel-perch-log"};
    const auto perch = dir.path() / "perch";
    const fs::path file = perch / std::string(l.file);
    constexpr std::size_t kRecord = 1000;
    std::string log;
    // Written straight to disk, since append would have dropped the oldest records before the log
    // grew this large.
    for (std::size_t i = 0; log.size() <= sl::kLogReadMax + 5000; ++i) log += record_of(kRecord, i) + "\n";
    qel::test::put(file, log);
    testing::internal::CaptureStderr();
    auto read = sl::read_log(perch, l.file);
    // The second read falls in the same capture, so the comparison with one line below proves that
    // the warning is not repeated.
    auto again = sl::read_log(perch, l.file);
    const std::string said = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(read && again);
    EXPECT_TRUE(*read == *again);
    EXPECT_LE(read->size(), sl::kLogReadMax);
    // Only the piece of a record at the front may be lost, at most one stored record of 1001
    // bytes.
    EXPECT_GT(read->size(), sl::kLogReadMax - kRecord - 2);
    EXPECT_TRUE(log.ends_with(*read));
    // Being a suffix of the log with a size that is a multiple of 1001, the text must begin at the
    // start of a record.
    EXPECT_EQ(read->size() % (kRecord + 1), 0u) << "the first record read is cut";
    std::string upper = l.kind;
    // Shifts each letter from the lowercase to the uppercase range, so digest becomes DIGEST.
    for (char& c : upper) c = static_cast<char>(c - 'a' + 'A');
    const std::string words = upper + "_LOG_TOO_LARGE: " + file.string() + " is " + std::to_string(log.size()) +
                              " bytes, past the " + std::to_string(sl::kLogReadMax) + " bytes a " + l.kind +
                              " log holds; its " + l.kind + " " + l.word + " the newest records within that";
    EXPECT_EQ(said, words + "\n");
    // The same words are returned here even after the warning has been printed, without the line
    // feed.
    EXPECT_EQ(sl::log_past_bound(perch, l.file), words);
    // Exactly what the reader takes is read whole, and nothing is said.
    qel::test::put(file, log.substr(log.size() - sl::kLogReadMax));
    testing::internal::CaptureStderr();
    auto at = sl::read_log(perch, l.file);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(at);
    EXPECT_EQ(at->size(), sl::kLogReadMax);
    EXPECT_EQ(sl::log_past_bound(perch, l.file), std::nullopt);
    // A missing log is an error that the caller can tell from an empty log.
    auto none = sl::read_log(dir.path() / "none", l.file);
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().is(qel::platform::IoKind::NotFound));
  }
  // This reader, in contrast, turns a missing log into empty text.
  EXPECT_EQ(sl::read_digest_log(fs::path("/nonexistent")), "");
}

}  // namespace
