#include "cli/api/session/api_shutdown.hpp"

#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "cli/home.hpp"
#include "platform/fs/fs.hpp"
#include "store/db/registry.hpp"
#include "store/perch/info_json.hpp"
#include "store/perch/perch.hpp"

using namespace qel::cli::api;
using qel::cli::testing::TempHome;
namespace perch = qel::store::perch;
namespace fs = std::filesystem;

namespace {
namespace api_shutdown_test {

template <class F>
std::pair<int, std::string> captured(F f) {
  ::testing::internal::CaptureStderr();
  int code = f();
  return {code, ::testing::internal::GetCapturedStderr()};
}

qel::runtime::manifest::Manifest live_manifest(std::optional<std::string> echo_command) {
  qel::runtime::manifest::Manifest m;
  m.session.psyche_init = qel::runtime::manifest::SessionRole{.command = "true"};
  if (echo_command) {
    qel::runtime::manifest::SessionRole echo;
    echo.command = *echo_command;
    echo.invocation_budget_secs = 20;
    m.session.echo_commune = echo;
  }
  return m;
}

struct Perch {
  explicit Perch(const TempHome& home, const std::string& extra) {
    home.perch("a", ",\"status\":\"online\"" + extra);
    EXPECT_TRUE(qel::platform::fs::write_file(dir() / "ready", ""));
    EXPECT_TRUE(qel::store::registry::upsert("a", "addr", static_cast<std::uint32_t>(::getpid()),
                                             perch::vunery_dir()));
  }
  fs::path dir() const { return perch::endpoint_dir("a"); }
};

TEST(Shutdown, WithoutALiveAgentSessionOnlyTheMarkerGoes) {
  TempHome home;
  Perch p(home, ",\"session_id\":\"s1\"");
  const std::string before = qel::platform::fs::read_file(p.dir() / "info.json").value_or("");
  for (const auto& m : {std::optional<qel::runtime::manifest::Manifest>(),
                        std::optional<qel::runtime::manifest::Manifest>(qel::runtime::manifest::Manifest{})}) {
    ASSERT_TRUE(qel::platform::fs::write_file(p.dir() / "ready", ""));
    auto [code, err] = captured([&] { return shutdown("a", m, std::nullopt); });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(err, "SHUTDOWN:a (non-live soft-stop)\n");
    EXPECT_FALSE(fs::exists(p.dir() / "ready"));
  }
  EXPECT_EQ(qel::platform::fs::read_file(p.dir() / "info.json").value_or(""), before);
  EXPECT_TRUE(qel::store::registry::lookup_pid("a", perch::vunery_dir()));
}

TEST(Shutdown, NoSessionSkipsTheEchoAndSignsOff) {
  TempHome home;
  Perch p(home, "");
  auto [code, err] = captured([] { return shutdown("a", live_manifest("false"), std::nullopt); });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(err, "SHUTDOWN:a echo_ran=false signed_off=true\n");
  auto rec = qel::store::info_json::read(p.dir());
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->status, "offline");
  EXPECT_EQ(rec->rest_state, "suspended");
  EXPECT_FALSE(fs::exists(p.dir() / "ready"));
  EXPECT_FALSE(qel::store::registry::lookup_pid("a", perch::vunery_dir()));
}

TEST(Shutdown, AFailedEchoStillTearsDown) {
  TempHome home;
  Perch p(home, ",\"session_id\":\"s1\"");
  auto [code, err] = captured([] { return shutdown("a", live_manifest("false"), std::nullopt); });
  EXPECT_EQ(code, 1);
  const std::string last = err.substr(err.rfind('\n', err.size() - 2) == std::string::npos ? 0 : err.rfind('\n', err.size() - 2) + 1);
  EXPECT_EQ(last.rfind("SHUTDOWN_FAIL:a: echo failed during signoff: ", 0), 0u) << err;
  auto rec = qel::store::info_json::read(p.dir());
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->status, "offline");
  EXPECT_EQ(rec->rest_state, "suspended");
  EXPECT_FALSE(fs::exists(p.dir() / "ready"));
}

TEST(Shutdown, APerchWithoutARecordIsLeftAlone) {
  TempHome home;
  fs::create_directories(perch::endpoint_dir("gone"));
  auto [code, err] = captured([] { return shutdown("gone", live_manifest(std::nullopt), std::nullopt); });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(err,
            "SIGNOFF_OFFLINE_SKIP:gone: perch absent or taken by a newer session — leaving it\n"
            "SHUTDOWN:gone echo_ran=false signed_off=true\n");
  EXPECT_FALSE(fs::exists(perch::endpoint_dir("gone") / "info.json"));
}

}  // namespace api_shutdown_test
}  // namespace
