#include "platform/settings.hpp"

#include <array>
#include <chrono>
#include <cstdlib>

#include "platform/decimal.hpp"
#include "platform/utf8.hpp"

namespace qel::platform::settings {

namespace {

constexpr auto kMsMax = static_cast<std::uint64_t>(std::chrono::milliseconds::max().count());
constexpr std::uint64_t kU32Max = UINT32_MAX;

using enum Key;
using enum Rule;

// Decimal rows: {key, name, Decimal, default, zero gives the default, max, above max}.
constexpr std::array kTable = {
    Setting{Home, "QEL_HOME", Text},
    Setting{AgentId, "QEL_AGENT_ID", Text},
    Setting{EndpointId, "QEL_ENDPOINT_ID", Text},
    Setting{ApiToken, "QEL_API_TOKEN", Text},
    Setting{DocsPort, "QEL_DOCS_PORT", Raw},
    Setting{ForceLaunchRung, "QEL_FORCE_LAUNCH_RUNG", Text},
    Setting{LaunchRungMarker, "QEL_LAUNCH_RUNG_MARKER", Text},
    Setting{PumpTrace, "QEL_PUMP_TRACE", One},
    Setting{RcDebugKeys, "QEL_RC_DEBUG_KEYS", Present},
    Setting{RegistryBusyTimeoutMs, "QEL_REGISTRY_BUSY_TIMEOUT_MS", Decimal, 5000, true},
    Setting{BrainWriteDeadlineMs, "QEL_BRAIN_WRITE_DEADLINE_MS", Decimal, 15000, false, kMsMax},
    Setting{InputQueueDepth, "QEL_INPUT_QUEUE_DEPTH", Decimal, 4096, true},
    Setting{SpawnClientGraceMs, "QEL_SPAWN_CLIENT_GRACE_MS", Decimal, 30000, false, kMsMax},
    Setting{InjectSettleMs, "QEL_INJECT_SETTLE_MS", Decimal, 400, false, kMsMax / 2, Over::Clamp},
    Setting{InjectCommitDeadlineMs, "QEL_INJECT_COMMIT_DEADLINE_MS", Decimal, 5000, false, kMsMax / 2, Over::Clamp},
    Setting{InjectEchoMs, "QEL_INJECT_ECHO_MS", Decimal, 1200, false, kMsMax / 2, Over::Clamp},
    Setting{InjectTextChunk, "QEL_INJECT_TEXT_CHUNK", Decimal, 256, true},
    Setting{InjectMissStrikeBudget, "QEL_INJECT_MISS_STRIKE_BUDGET", Decimal, 3, true, kU32Max},
    Setting{InjectVerifyEcho, "QEL_INJECT_VERIFY_ECHO", Present},
    Setting{InjectForceEchoMiss, "QEL_INJECT_FORCE_ECHO_MISS", Present},
    Setting{TranslateRespawnBudget, "QEL_TRANSLATE_RESPAWN_BUDGET", Decimal, 3, false, kU32Max},
    Setting{StreamRingChunks, "QEL_STREAM_RING_CHUNKS", Decimal, 4096, true, 1ULL << 32},
    // Only scrubbed from what a session's children inherit; nothing here reads it.
    Setting{TestResizeWindowMs, "QEL_TEST_RESIZE_WINDOW_MS", Raw},
    Setting{TestEphemeralAdvisoryPorts, "QEL_TEST_EPHEMERAL_ADVISORY_PORTS", One},
    Setting{TestSpawnFreshUnsupported, "QEL_TEST_SPAWN_FRESH_UNSUPPORTED", Switch},
    Setting{TestStreamOpenerUnsupported, "QEL_TEST_STREAM_OPENER_UNSUPPORTED", Switch},
    Setting{TestAttachViaBrain, "QEL_TEST_ATTACH_VIA_BRAIN", Switch},
    Setting{TestExitWaiterSuppressed, "QEL_TEST_EXIT_WAITER_SUPPRESSED", Switch},
    Setting{TestExitWaitErr, "QEL_TEST_EXIT_WAIT_ERR", Switch},
    // The public keys trusted for releases without a key file (64 hex digits each).
    Setting{ReleaseKeyPrimary, "QEL_RELEASE_KEY_PRIMARY", Text},
    Setting{ReleaseKeyRecovery, "QEL_RELEASE_KEY_RECOVERY", Text},
    // owner/name of the release repository.
    Setting{InstallRepo, "QEL_INSTALL_REPO", Text},
    Setting{LanBootstrapPort, "QEL_LAN_BOOTSTRAP_PORT", Raw},
    Setting{TestServiceRelaunchBaseMs, "QEL_TEST_SERVICE_RELAUNCH_BASE_MS", Decimal},
    Setting{TestServiceStartupWindowMs, "QEL_TEST_SERVICE_STARTUP_WINDOW_MS", Decimal},
    // Diagnostic lines on the terminal as well as in the daemon's log.
    Setting{Verbose, "QEL_VERBOSE", One},
};

constexpr bool in_key_order() {
  for (std::size_t i = 0; i < kTable.size(); ++i)
    if (static_cast<std::size_t>(kTable[i].key) != i) return false;
  return true;
}
static_assert(in_key_order(), "rows follow Key");
static_assert(kTable.size() == static_cast<std::size_t>(Verbose) + 1, "a row for every Key");


}  // namespace

std::span<const Setting> all() { return kTable; }
const Setting& of(Key k) { return kTable[static_cast<std::size_t>(k)]; }
std::string_view name(Key k) { return of(k).name; }

std::optional<std::string_view> raw(Key k) {
  // The table's names are literals, so each is NUL-terminated.
  const char* v = std::getenv(of(k).name.data());
  if (!v) return std::nullopt;
  return std::string_view(v);
}

std::uint64_t decimal_of(const Setting& s, std::optional<std::string_view> text) {
  if (!text) return s.fallback;
  auto n = parse_u64_decimal(*text);
  if (!n || (*n == 0 && s.zero_is_default)) return s.fallback;
  if (*n > s.max) return s.over == Over::Clamp ? s.max : s.fallback;
  return *n;
}

bool on_of(const Setting& s, std::optional<std::string_view> text) {
  if (!text) return false;
  switch (s.rule) {
    case Present: return true;
    case One: return *text == "1";
    case Switch: return utf8::is_valid_utf8(*text);
    default: return text_of(s, text).has_value();
  }
}

std::optional<std::string> text_of(const Setting& s, std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  if (s.rule == Raw) return std::string(*text);
  if (text->empty() || !utf8::is_valid_utf8(*text)) return std::nullopt;
  return std::string(*text);
}

std::uint64_t decimal(Key k) { return decimal_of(of(k), raw(k)); }
bool on(Key k) { return on_of(of(k), raw(k)); }
std::optional<std::string> text(Key k) { return text_of(of(k), raw(k)); }

}  // namespace qel::platform::settings
