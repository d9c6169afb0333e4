#include "cli/api/api_stamp.hpp"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "cli/home.hpp"
#include "platform/fs/fs.hpp"
#include "proto/json.hpp"
#include "store/perch/info_json.hpp"
#include "store/perch/perch.hpp"
#include "wire/codec/codec_util.hpp"
#include "wire/local/msg_digest.hpp"

using namespace qel::cli::api;
using qel::cli::testing::TempHome;
namespace perch = qel::store::perch;
namespace fs = std::filesystem;

namespace {

TEST(StampAdapter, SecondNameWinsAndOtherFieldsStay) {
  TempHome home;
  home.perch("a", ",\"pid\":42,\"status\":\"online\",\"cwd\":\"/w\"");
  const auto dir = perch::endpoint_dir("a");
  ASSERT_TRUE(stamp_adapter("a", "claude"));
  ASSERT_TRUE(stamp_adapter("a", "codex"));
  auto rec = qel::store::info_json::read(dir);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->adapter, "codex");
  EXPECT_EQ(rec->id, "a");
  ASSERT_NE(rec->pid.number(), nullptr);
  EXPECT_EQ(*rec->pid.number(), 42u);
  EXPECT_EQ(rec->status, "online");
  EXPECT_EQ(rec->cwd, "/w");
}

TEST(StampAdapter, MissingOrUnreadableRecordIsNotFoundAndWritesNothing) {
  TempHome home;
  const auto dir = perch::endpoint_dir("ghost");
  fs::create_directories(dir);
  auto r = stamp_adapter("ghost", "claude");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(qel::platform::IoKind::NotFound));
  EXPECT_EQ(r.error().text, "info.json absent or unreadable");
  EXPECT_FALSE(fs::exists(dir / "info.json"));

  // A record that does not parse stays byte for byte.
  ASSERT_TRUE(qel::platform::fs::write_file(dir / "info.json", "{not json"));
  auto bad = stamp_adapter("ghost", "claude");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "info.json absent or unreadable");
  EXPECT_EQ(qel::platform::fs::read_file(dir / "info.json").value_or(""), "{not json");
}

TEST(DigestOverrideForm, HoldsOnlyThePresentFieldsInOrder) {
  using qel::wire::msg::DigestOverride;
  struct Case {
    DigestOverride over;
    const char* want;
  };
  const Case cases[] = {
      {DigestOverride{}, "{}"},
      {DigestOverride{std::nullopt, std::nullopt, false}, R"({"sprint_collapse":false})"},
      {DigestOverride{3, std::nullopt, true}, R"({"window_turns":3,"sprint_collapse":true})"},
      {DigestOverride{std::nullopt, 80, std::nullopt}, R"({"arg_truncation":80})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(qel::proto::json::to_compact(qel::wire::write_msg(c.over)), c.want);
}

}  // namespace
