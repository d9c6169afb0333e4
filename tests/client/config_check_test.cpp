#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "client/daemon_config.hpp"
#include "platform/fs/fs.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using qel::client::daemon_config::config_fault;
using qel::client::daemon_config::config_fault_at;

TEST(ConfigCheck, SaysWhatIsWrongWithTheFileAndNamesIt) {
  qel::test::TempHome home;
  const fs::path p = home.path() / "daemon.json";
  const std::string at = p.string();
  struct Case {
    std::optional<std::string> content;  // none: no file
    std::optional<std::string> fault;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {R"({"relay": "disabled"})", std::nullopt},
      {"{}", std::nullopt},
      {R"({"relay": )", at + " does not parse: "},
      {"not json at all", at + " does not parse: "},
      {R"({"pulse_period_ms": "soon"})", at + " does not parse: "},
      {"{\"relay\": \"\xff\"}", at + " is not UTF-8 text"},
      {R"({"relay": "disabled"})" + std::string(qel::platform::fs::state_file_limit, ' '),
       at + " is larger than 4 MiB, too large for a state file; not read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content.value_or("<none>").substr(0, 40));
    std::error_code ec;
    fs::remove(p, ec);
    if (c.content) qel::test::put(p, *c.content);
    auto got = config_fault_at(p);
    EXPECT_EQ(config_fault(), got) << "the home's own daemon.json";
    if (!c.fault) {
      EXPECT_EQ(got, std::nullopt);
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->starts_with(*c.fault)) << *got;
    // The parse error itself is part of the line, with where it is.
    if (c.fault->ends_with("does not parse: ")) {
      EXPECT_GT(got->size(), c.fault->size()) << *got;
    }
  }
  fs::remove(p);
  fs::create_directories(p);
  auto dir = config_fault_at(p);
  ASSERT_TRUE(dir);
  EXPECT_TRUE(dir->starts_with(at + " cannot be read: ")) << *dir;
}

}  // namespace
