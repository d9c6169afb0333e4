// Every QEL_* setting read from the environment, in one table: its name, its default and
// how its text is read. Callers ask by key; the environment is read on every call, so a
// test that sets a variable sees it at once.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qel::platform::settings {

enum class Key : std::uint8_t {
  Home,
  AgentId,
  EndpointId,
  ApiToken,
  DocsPort,
  ForceLaunchRung,
  LaunchRungMarker,
  PumpTrace,
  RcDebugKeys,
  RegistryBusyTimeoutMs,
  BrainWriteDeadlineMs,
  InputQueueDepth,
  SpawnClientGraceMs,
  InjectSettleMs,
  InjectCommitDeadlineMs,
  InjectEchoMs,
  InjectTextChunk,
  InjectMissStrikeBudget,
  InjectVerifyEcho,
  InjectForceEchoMiss,
  TranslateRespawnBudget,
  StreamRingChunks,
  TestResizeWindowMs,
  TestEphemeralAdvisoryPorts,
  TestSpawnFreshUnsupported,
  TestStreamOpenerUnsupported,
  TestAttachViaBrain,
  TestExitWaiterSuppressed,
  TestExitWaitErr,
  ReleaseKeyPrimary,
  ReleaseKeyRecovery,
  InstallRepo,
  LanBootstrapPort,
  TestServiceRelaunchBaseMs,
  TestServiceStartupWindowMs,
  Verbose,
};

enum class Rule : std::uint8_t {
  Decimal,  // "+"? ASCII digits fitting u64; unset or anything else: the default
  Text,     // set, not empty and valid UTF-8
  Raw,      // the bytes as set; the caller parses them
  Switch,   // on when set to valid UTF-8 (empty counts)
  Present,  // on when set at all
  One,      // on when exactly "1"
};

// What a decimal above `max` gives.
enum class Over : std::uint8_t { Default, Clamp };

struct Setting {
  Key key;
  std::string_view name;
  Rule rule;
  std::uint64_t fallback = 0;  // Decimal: the default
  bool zero_is_default = false;
  std::uint64_t max = UINT64_MAX;
  Over over = Over::Default;
};

// The whole table, in Key order.
std::span<const Setting> all();
const Setting& of(Key k);
std::string_view name(Key k);

// The one reader: the variable's bytes, nothing when unset.
std::optional<std::string_view> raw(Key k);

// The rules over a given text (nothing: unset), so they can be checked without an environment.
std::uint64_t decimal_of(const Setting& s, std::optional<std::string_view> text);
bool on_of(const Setting& s, std::optional<std::string_view> text);
std::optional<std::string> text_of(const Setting& s, std::optional<std::string_view> text);

// The rules over the environment as it is now.
std::uint64_t decimal(Key k);
bool on(Key k);
std::optional<std::string> text(Key k);

}  // namespace qel::platform::settings
