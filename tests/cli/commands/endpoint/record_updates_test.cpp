// In-place updates of an endpoint's info.json: only the named fields change, a missing
// record is an error that writes nothing, and updates from several threads are all kept.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "cli/commands/endpoint/record_updates.hpp"
#include "cli/home.hpp"
#include "store/perch/info_json.hpp"
#include "store/perch/perch.hpp"

namespace {

namespace fs = std::filesystem;
namespace iu = qel::cli::info_updates;

TEST(RecordUpdates, NamedFieldsChangeAndTheRestStays) {
  qel::cli::testing::TempHome home;
  home.perch("ep", ",\"cwd\":\"/old\",\"adapter\":\"standin\",\"session_id\":\"s1\",\"status\":\"online\"");
  const auto dir = qel::store::perch::endpoint_dir("ep");
  auto before = *qel::store::info_json::read(dir);

  ASSERT_TRUE(iu::set_adapter_and_cwd(dir, std::nullopt, std::nullopt));
  EXPECT_EQ(*qel::store::info_json::read(dir), before);

  ASSERT_TRUE(iu::set_adapter_and_cwd(dir, std::string("other"), std::nullopt));
  auto rec = *qel::store::info_json::read(dir);
  EXPECT_EQ(rec.adapter, std::optional<std::string>("other"));
  EXPECT_EQ(rec.cwd, std::optional<std::string>("/old"));
  ASSERT_TRUE(iu::set_adapter_and_cwd(dir, std::nullopt, std::string("/new")));
  ASSERT_TRUE(iu::set_adapter(dir, "third"));
  ASSERT_TRUE(iu::set_session_id(dir, "s2"));
  rec = *qel::store::info_json::read(dir);
  EXPECT_EQ(rec.adapter, std::optional<std::string>("third"));
  EXPECT_EQ(rec.cwd, std::optional<std::string>("/new"));
  EXPECT_EQ(rec.session_id, "s2");
  EXPECT_EQ(rec.status, before.status);

  auto prev = iu::swap_session_id(dir, "s3");
  ASSERT_TRUE(prev);
  EXPECT_EQ(prev->session_id, "s2");
  EXPECT_EQ(prev->cwd, std::optional<std::string>("/new"));
  EXPECT_EQ(prev->adapter, std::optional<std::string>("third"));
  EXPECT_EQ(qel::store::info_json::read(dir)->session_id, "s3");

  // A record without cwd or adapter gives none for them and still takes the id.
  home.perch("bare");
  auto bare = iu::swap_session_id(qel::store::perch::endpoint_dir("bare"), "b1");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->cwd, std::nullopt);
  EXPECT_EQ(bare->adapter, std::nullopt);
  EXPECT_EQ(qel::store::info_json::read(qel::store::perch::endpoint_dir("bare"))->session_id, "b1");
}

TEST(RecordUpdates, NoRecordIsAnErrorThatWritesNoRecord) {
  qel::cli::testing::TempHome home;
  const auto dir = qel::store::perch::endpoint_dir("ghost");
  fs::create_directories(dir);
  std::vector<qel::platform::IoError> errors;
  if (auto r = iu::set_adapter(dir, "a"); !r) errors.push_back(r.error());
  if (auto r = iu::set_adapter_and_cwd(dir, std::nullopt, std::nullopt); !r) errors.push_back(r.error());
  if (auto r = iu::set_session_id(dir, "s"); !r) errors.push_back(r.error());
  if (auto r = iu::swap_session_id(dir, "s"); !r) errors.push_back(r.error());
  ASSERT_EQ(errors.size(), 4u);
  for (const auto& e : errors) EXPECT_EQ(e.text, "info.json absent or unreadable");
  EXPECT_FALSE(fs::exists(dir / "info.json"));
}

TEST(RecordUpdates, ConcurrentUpdatesOfDifferentFieldsAreAllKept) {
  qel::cli::testing::TempHome home;
  home.perch("ep");
  const auto dir = qel::store::perch::endpoint_dir("ep");
  std::thread a([&] {
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(iu::set_adapter(dir, "adapter-" + std::to_string(i)));
  });
  std::thread b([&] {
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(iu::set_session_id(dir, "session-" + std::to_string(i)));
  });
  a.join();
  b.join();
  auto rec = *qel::store::info_json::read(dir);
  EXPECT_EQ(rec.adapter, std::optional<std::string>("adapter-49"));
  EXPECT_EQ(rec.session_id, "session-49");
}

}  // namespace
