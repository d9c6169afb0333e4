#include "platform/settings.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

namespace qel::platform::settings {
namespace {

std::string shown(std::optional<std::string_view> t) { return t ? "\"" + std::string(*t) + "\"" : "<unset>"; }

TEST(Settings, TableHasOneRowPerKeyAndUniqueQelNames) {
  std::set<std::string_view> names;
  std::size_t i = 0;
  for (const auto& s : all()) {
    EXPECT_EQ(static_cast<std::size_t>(s.key), i++) << s.name;
    EXPECT_TRUE(s.name.starts_with("QEL_")) << s.name;
    EXPECT_TRUE(names.insert(s.name).second) << "twice: " << s.name;
    EXPECT_EQ(&of(s.key), &s);
  }
  EXPECT_EQ(all().size(), 36u);
}

TEST(Settings, DecimalRowsApplyTheirDefaultZeroAndLimit) {
  constexpr std::uint64_t ms_max = INT64_MAX;
  struct Case {
    Key key;
    std::optional<std::string_view> text;
    std::uint64_t want;
  };
  const Case cases[] = {
      // default for unset, empty, sign alone, junk, overflow, not text
      {Key::InjectSettleMs, std::nullopt, 400},
      {Key::InjectSettleMs, "", 400},
      {Key::InjectSettleMs, "+", 400},
      {Key::InjectSettleMs, " 7", 400},
      {Key::InjectSettleMs, "-7", 400},
      {Key::InjectSettleMs, "7ms", 400},
      {Key::InjectSettleMs, "18446744073709551616", 400},
      {Key::InjectSettleMs, "\xff", 400},
      {Key::InjectSettleMs, "+25", 25},
      {Key::InjectSettleMs, "0", 0},
      // clamped at half the clock's range
      {Key::InjectSettleMs, "18446744073709551615", ms_max / 2},
      {Key::InjectEchoMs, "4611686018427387904", ms_max / 2},
      {Key::InjectCommitDeadlineMs, "4611686018427387903", ms_max / 2},
      // zero gives the default
      {Key::InjectTextChunk, "0", 256},
      {Key::InjectTextChunk, "18446744073709551615", UINT64_MAX},
      {Key::InputQueueDepth, "+0", 4096},
      {Key::InputQueueDepth, "1", 1},
      {Key::RegistryBusyTimeoutMs, "0", 5000},
      {Key::RegistryBusyTimeoutMs, "250", 250},
      // above the limit gives the default
      {Key::InjectMissStrikeBudget, "0", 3},
      {Key::InjectMissStrikeBudget, "4294967295", 4294967295u},
      {Key::InjectMissStrikeBudget, "4294967296", 3},
      {Key::TranslateRespawnBudget, "0", 0},
      {Key::TranslateRespawnBudget, "4294967296", 3},
      {Key::StreamRingChunks, "4294967296", 4294967296u},
      {Key::StreamRingChunks, "4294967297", 4096},
      {Key::StreamRingChunks, "0", 4096},
      {Key::SpawnClientGraceMs, "9223372036854775807", ms_max},
      {Key::SpawnClientGraceMs, "9223372036854775808", 30000},
      {Key::SpawnClientGraceMs, "0", 0},
      {Key::BrainWriteDeadlineMs, "9223372036854775808", 15000},
      {Key::BrainWriteDeadlineMs, "x", 15000},
  };
  for (const auto& c : cases)
    EXPECT_EQ(decimal_of(of(c.key), c.text), c.want) << name(c.key) << "=" << shown(c.text);
}

TEST(Settings, SwitchAndTextRowsFollowTheirRule) {
  struct Case {
    Key key;
    std::optional<std::string_view> text;
    bool on;
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {Key::InjectVerifyEcho, std::nullopt, false, std::nullopt},
      {Key::InjectVerifyEcho, "", true, std::nullopt},
      {Key::RcDebugKeys, "\xff", true, std::nullopt},
      {Key::PumpTrace, "1", true, std::nullopt},
      {Key::PumpTrace, "01", false, std::nullopt},
      {Key::PumpTrace, "true", false, std::nullopt},
      {Key::TestEphemeralAdvisoryPorts, "1 ", false, std::nullopt},
      {Key::TestExitWaitErr, "", true, std::nullopt},
      {Key::TestSpawnFreshUnsupported, "0", true, std::nullopt},
      {Key::TestStreamOpenerUnsupported, "\xc3\x28", false, std::nullopt},
      {Key::AgentId, std::nullopt, false, std::nullopt},
      {Key::AgentId, "", false, std::nullopt},
      {Key::AgentId, "\xe2\x82", false, std::nullopt},
      {Key::AgentId, " a b ", true, " a b "},
      {Key::Home, "/h\xc3\xa9", true, "/h\xc3\xa9"},
      {Key::DocsPort, "", true, ""},
      {Key::DocsPort, "\xff", true, "\xff"},
  };
  for (const auto& c : cases) {
    const auto& s = of(c.key);
    EXPECT_EQ(on_of(s, c.text), c.on) << s.name << "=" << shown(c.text);
    if (s.rule == Rule::Text || s.rule == Rule::Raw) {
      EXPECT_EQ(text_of(s, c.text), c.value) << s.name << "=" << shown(c.text);
    }
  }
}

TEST(Settings, ReadsTheEnvironmentOnEveryCall) {
  const char* n = name(Key::InjectTextChunk).data();
  ::unsetenv(n);
  EXPECT_EQ(decimal(Key::InjectTextChunk), 256u);
  ::setenv(n, "+12", 1);
  EXPECT_EQ(raw(Key::InjectTextChunk), std::optional<std::string_view>("+12"));
  EXPECT_EQ(decimal(Key::InjectTextChunk), 12u);
  ::unsetenv(n);
  EXPECT_FALSE(raw(Key::InjectTextChunk));
}

}  // namespace
}  // namespace qel::platform::settings
