// The perch's append-only logs on real files: dispatch results written and read back
// row by row, and the free-text history and digest logs.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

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

TEST(DispatchResults, RowsAreCompactLinesReadBackInOrder) {
  qel::test::TempDir dir{"qel-dispatch"};
  const auto perch = dir.path() / "vunery" / "alpha";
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
  EXPECT_EQ(dl::read_results(perch), rows);
}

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

TEST(SessionLogs, HistoryAndDigestRecordsEndInOneLineFeed) {
  qel::test::TempDir dir{"qel-perch-logs"};
  const auto perch = dir.path() / "new" / "perch";
  ASSERT_TRUE(sl::append_history(perch, "first"));
  ASSERT_TRUE(sl::append_history(perch, "second\n"));
  ASSERT_TRUE(sl::append_history(perch, "two\nlines"));
  EXPECT_EQ(slurp(perch / "history.log"), "first\nsecond\ntwo\nlines\n");

  ASSERT_TRUE(sl::append_digest(perch, "free text"));
  ASSERT_TRUE(sl::append_digest_entry(perch, "live", "said \"hi\"\nthen left", "2026-01-02T03:04:05Z"));
  EXPECT_EQ(slurp(perch / "digest.log"),
            "free text\n"
            R"({"context_kind":"live","body":"said \"hi\"\nthen left","ts":"2026-01-02T03:04:05Z"})"
            "\n");
}

}  // namespace
