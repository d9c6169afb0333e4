/*
 * Checks the engine room's stored record, both as text and as a file, and the rule that decides
 * whether the engine room is offline. Parsing and writing are tested on strings alone. The offline
 * test then builds the real files one at a time in a temporary home, so each answer depends on the
 * one thing that has just changed.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "store/context/engine_room.hpp"
#include "store/perch/info_json.hpp"
#include "store/perch/perch.hpp"
#include "support/temp_home.hpp"
#include "store/trust_test_util.hpp"
#include "support/files.hpp"

namespace {

using namespace qel::store;
namespace fs = std::filesystem;
using qel::test::put;
using qel::test::slurp;

TEST(EngineRoomRecord, Reading) {
  auto two = parse_engine_room(R"({"home_subnet":"lab","adapter":"claude"})");
  ASSERT_TRUE(two);
  // Fields left out take defaults: an empty advertise list and a time of 0. The array form below
  // may stop after two elements for the same reason.
  EXPECT_EQ(*two, (EngineRoom{"lab", "claude", {}, 0}));
  EXPECT_EQ(*parse_engine_room(R"(["lab","claude"])"), *two);
  struct Case {
    std::string text;
    std::string error;
  };
  // The first two fields are required, so an array of one fails although two are enough. A null
  // list is an error too; only leaving the field out gives the default.
  const Case cases[] = {
      {R"({"advertise_to":[]})", "missing field `home_subnet`"},
      {R"(["lab"])", "invalid length 1, expected struct EngineRoom with 4 elements"},
      {R"([])", "invalid length 0, expected struct EngineRoom with 4 elements"},
      {R"({"home_subnet":"lab","adapter":"c","provisioned_ms":-5})", "invalid value: integer `-5`, expected u64"},
      {R"({"home_subnet":"lab","adapter":"c","advertise_to":null})", "invalid type: null"},
      {R"("lab")", "invalid type: string \"lab\", expected struct EngineRoom"},
  };
  for (auto& c : cases) {
    auto r = parse_engine_room(c.text);
    ASSERT_FALSE(r) << c.text;
    // Only the start is compared, since a message may go on after the expected part.
    EXPECT_TRUE(r.error().message.starts_with(c.error)) << c.text << ": " << r.error().message;
  }
}

TEST(EngineRoomRecord, WrittenForm) {
  // An empty advertise list is not written at all, and the text has no final newline.
  EXPECT_EQ(engine_room_text(EngineRoom{"lab", "claude", {}, 5}),
            "{\n  \"home_subnet\": \"lab\",\n  \"adapter\": \"claude\",\n  \"provisioned_ms\": 5\n}");
  EXPECT_EQ(engine_room_text(EngineRoom{"lab", "claude", {"a", "b"}, 5}),
            "{\n  \"home_subnet\": \"lab\",\n  \"adapter\": \"claude\",\n  \"advertise_to\": [\n    "
            "\"a\",\n    \"b\"\n  ],\n  \"provisioned_ms\": 5\n}");
}

TEST(EngineRoomOffline, NeedsTheRecordAndAControlledInfo) {
  qel::test::TempHome home;
  EXPECT_EQ(engine_room::endpoint_dir(), home.path() / "vunery" / "engine-room");
  EXPECT_TRUE(engine_room::is_offline());

  const auto dir = engine_room::endpoint_dir();
  fs::create_directories(dir);
  auto info = InfoJson::make("engine-room", "0", 1, "s", "running");
  info.controlled = true;
  ASSERT_TRUE(info_json::write(dir, info));
  EXPECT_TRUE(engine_room::is_offline()) << "no engine-room.json";

  ASSERT_TRUE(engine_room::write_to(EngineRoom{"lab", "claude", {}, 1}, perch::engine_room_path()));
  EXPECT_EQ(engine_room::load(), (EngineRoom{"lab", "claude", {}, 1}));
  EXPECT_FALSE(engine_room::is_offline());

  info.controlled = false;
  ASSERT_TRUE(info_json::write(dir, info));
  EXPECT_TRUE(engine_room::is_offline());
  info.controlled = true;
  ASSERT_TRUE(info_json::write(dir, info));

  // The adapter is missing, so parsing fails. info.json says controlled again at this point, which
  // leaves the record as the sole cause of the offline answer.
  put(perch::engine_room_path(), "{\"home_subnet\":\"lab\"}");
  EXPECT_FALSE(engine_room::load());
  EXPECT_TRUE(engine_room::is_offline()) << "an unreadable record counts as absent";
  fs::remove(dir / "info.json");
  // The good record is put back so that only the absence of info.json is being tested.
  ASSERT_TRUE(engine_room::write_to(EngineRoom{"lab", "claude", {}, 1}, perch::engine_room_path()));
  EXPECT_TRUE(engine_room::is_offline()) << "no info.json";
}

}  // namespace
