#include "cli/api/api_workers.hpp"

#include <filesystem>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "cli/home.hpp"
#include "platform/fs/fs.hpp"
#include "store/perch/info_json.hpp"
#include "store/perch/perch.hpp"

using namespace qel::cli::api;
using qel::cli::testing::TempHome;
namespace perch = qel::store::perch;
namespace fs = std::filesystem;

namespace {
namespace api_workers_test {

fs::path seq_file(const std::string& parent) { return perch::vunery_dir() / parent / "nested" / ".wseq"; }

struct Ran {
  int code;
  std::string out, err;
};

template <class F>
Ran captured(F f) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  int code = f();
  std::string out = ::testing::internal::GetCapturedStdout();
  return {code, out, ::testing::internal::GetCapturedStderr()};
}

TEST(WorkerIds, CounterReadsLeniently) {
  TempHome home;
  home.perch("p");
  const std::pair<const char*, const char*> cases[] = {
      {"+7", "p-w8"},  {"abc", "p-w1"}, {"-3", "p-w1"}, {"", "p-w1"}, {" 41\n", "p-w42"},
      {"99999999999999999999", "p-w1"}, {"18446744073709551615", "p-w18446744073709551615"},
  };
  fs::create_directories(seq_file("p").parent_path());
  for (auto [stored, want] : cases) {
    ASSERT_TRUE(qel::platform::fs::write_file(seq_file("p"), stored));
    auto id = next_worker_id("p");
    ASSERT_TRUE(id) << stored;
    EXPECT_EQ(*id, want) << stored;
  }
  // Missing file: the first is 1, then the count goes on whatever became of the first.
  fs::remove(seq_file("p"));
  EXPECT_EQ(next_worker_id("p").value_or(""), "p-w1");
  EXPECT_EQ(next_worker_id("p").value_or(""), "p-w2");
  EXPECT_EQ(qel::platform::fs::read_file(seq_file("p")).value_or(""), "2");
}

TEST(WorkerStart, RecordHoldsOnlyItsFieldsAndTheSessionFallsBack) {
  TempHome home;
  home.perch("p", ",\"session_id\":\"sess-p\"");
  auto r = captured([] { return worker_start("p", std::string("agent-7"), std::nullopt, std::string("caller")); });
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "p-w1\n");
  EXPECT_EQ(r.err, "WORKER_STARTED:p-w1 under p\n");
  const fs::path dir = perch::vunery_dir() / "p" / "nested" / "p-w1";
  EXPECT_TRUE(fs::exists(dir / "ready"));
  auto rec = qel::store::info_json::read(dir);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->session_id, "sess-p");  // the parent's session wins over the caller's
  EXPECT_EQ(rec->state, "worker");
  EXPECT_EQ(rec->agent_id, "agent-7");
  EXPECT_FALSE(rec->agent_type);
  EXPECT_EQ(rec->pid.number() ? *rec->pid.number() : 0u, static_cast<std::uint32_t>(::getpid()));
  auto stored = qel::platform::fs::read_file(dir / "info.json").value_or("");
  for (const char* absent : {"status", "cwd", "adapter", "agent_type"})
    EXPECT_EQ(stored.find(std::string("\"") + absent + "\""), std::string::npos) << absent << " in " << stored;

  // No parent record and no caller session: the session id is empty.
  auto bare = captured([] { return worker_start("q", std::nullopt, std::nullopt, std::nullopt); });
  ASSERT_EQ(bare.code, 0) << bare.err;
  auto q = qel::store::info_json::read(perch::endpoint_dir("q-w1"));
  ASSERT_TRUE(q);
  EXPECT_EQ(q->session_id, "");
  // Only the caller's session: that one.
  captured([] { return worker_start("q", std::nullopt, std::nullopt, std::string("caller")); });
  EXPECT_EQ(qel::store::info_json::read(perch::endpoint_dir("q-w2"))->session_id, "caller");
}

TEST(WorkerStart, RefusalsSpendTheNumberOnlyOnceMinted) {
  TempHome home;
  auto bad = captured([] { return worker_start("bad id", std::nullopt, std::nullopt, std::nullopt); });
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err.rfind("INVALID_ID:bad id: ", 0), 0u) << bad.err;
  EXPECT_FALSE(fs::exists(perch::vunery_dir() / "bad id"));

  const std::string parent(62, 'a');
  auto r = captured([&] { return worker_start(parent, std::nullopt, std::nullopt, std::nullopt); });
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "INVALID_ID:" + parent + "-w1: endpoint id too long (65 chars; max 64)\n");
  EXPECT_EQ(qel::platform::fs::read_file(seq_file(parent)).value_or(""), "1");
}

TEST(WorkerStopAndPoll, StopRemovesOnlyTheMarkerAndPollTakesDefaultRows) {
  TempHome home;
  home.perch("p");
  captured([] { return worker_start("p", std::nullopt, std::nullopt, std::nullopt); });
  const fs::path dir = perch::endpoint_dir("p-w1");
  auto first = captured([] { return worker_stop("p-w1"); });
  EXPECT_EQ(first.code, 0);
  EXPECT_EQ(first.err, "WORKER_STOPPED:p-w1\n");
  EXPECT_TRUE(fs::exists(dir / "info.json"));
  auto again = captured([] { return worker_stop("p-w1"); });
  EXPECT_EQ(again.code, 0);
  EXPECT_EQ(again.err, "WORKER_STOPPED:p-w1 (no ready marker)\n");

  auto empty = captured([] { return worker_poll("p-w1"); });
  EXPECT_EQ(empty.code, 0);
  EXPECT_EQ(empty.out, "");
  EXPECT_EQ(empty.err, "");
}

}  // namespace api_workers_test
}  // namespace
