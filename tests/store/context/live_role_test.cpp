#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "store/context/contextstore.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using qel::store::contextstore::read_live_role;

TEST(LiveRole, BuiltInForTheEngineRoomElseTheProjectFile) {
  qel::test::TempDir tmp("qel-role");
  const fs::path tracked = tmp.path() / "proj";
  // The engine room's text is built in: no project directory is needed at all.
  auto builtin = read_live_role(tracked, "engine-room");
  ASSERT_TRUE(builtin);
  EXPECT_FALSE(builtin->empty());
  EXPECT_EQ(read_live_role(tracked, "engine-room"), builtin);

  EXPECT_EQ(read_live_role(tracked, "Engine-Room"), std::nullopt);  // not the engine room: its own file, missing
  fs::create_directories(tracked / "agents" / "Engine-Room");
  std::ofstream(tracked / "agents" / "Engine-Room" / "live-role.md") << "the other one";
  EXPECT_EQ(read_live_role(tracked, "Engine-Room"), "the other one");

  fs::create_directories(tracked / "agents" / "bad");
  std::ofstream(tracked / "agents" / "bad" / "live-role.md") << "ok \xff";
  EXPECT_EQ(read_live_role(tracked, "bad"), std::nullopt);
}

}  // namespace
