/*
 * Decides whether an attempt may pass, with a waiting time that doubles with each recorded failure
 * up to a cap. The decision itself changes nothing: it returns the new failure count, and the
 * caller has to put that in the ledger and save it.
 */
#include "store/trust/gate_ledger.hpp"

#include <algorithm>
#include <limits>

#include "platform/fs/fs.hpp"
#include "proto/json_codec.hpp"
#include "store/trust/trust_files.hpp"
#include "store/perch/perch.hpp"
#include "store/util/store_file.hpp"
#include "store/util/util.hpp"

namespace qel::store {

using proto::json::field;
using proto::json::Read;
using proto::json::RecordDef;
using proto::json::Write;

const RecordDef<GateLedger>& GateLedger::json_def() {
  static const RecordDef<GateLedger> d{
      "GateLedger",
      {field("failures", &GateLedger::failures, Read::Defaulted, Write::Always),
       field("last_failure_ms", &GateLedger::last_failure_ms, Read::Defaulted, Write::Always)}};
  return d;
}

namespace engine_room {

namespace {
constexpr std::uint64_t kCapMs = 3'600'000;

std::uint64_t window_for_exponent(std::uint32_t e) {
  // The shift is limited to 32 because shifting a 64-bit value by 64 or more is undefined; 1000 <<
  // 32 still fits. Exponent 0 gives 1,000 ms, 11 gives 2,048,000, and 12 would give 4,096,000 but
  // is cut to the cap.
  std::uint64_t w = 1000ull << std::min<std::uint32_t>(e, 32);
  return std::min(w, kCapMs);
}
}  // namespace

GateLedger read_gate_from(const std::filesystem::path& path) {
  auto text = store::read_state(path);
  if (!text) return {};
  auto g = read_store_record<GateLedger>(*text);
  if (!g) return {};
  return *g;
}

qel::Result<void, std::string> write_gate_to(const GateLedger& ledger, const std::filesystem::path& path) {
  if (auto w = trust_files::save(path, proto::store_json::to_pretty(ledger), false); !w)
    return std::unexpected(w.error().text);
  return {};
}

std::uint64_t gate_window_ms(std::uint32_t failures) {
  // Zero is handled apart, since `failures - 1` would wrap to the largest exponent and give the
  // full cap.
  return failures == 0 ? 0 : window_for_exponent(failures - 1);
}

GateLedger load_gate() { return read_gate_from(perch::engine_room_gate_path()); }
qel::Result<void, std::string> save_gate(const GateLedger& ledger) {
  return write_gate_to(ledger, perch::engine_room_gate_path());
}

GateDecision gate_decision(const GateLedger& ledger, std::uint64_t now_ms, GateAttempt attempt) {
  const std::uint32_t n = ledger.failures;
  if (n > 0) {
    // A clock that reads earlier than the last failure counts as no time elapsed, so the whole
    // window applies instead of a wrapped, huge difference.
    std::uint64_t elapsed = now_ms >= ledger.last_failure_ms ? now_ms - ledger.last_failure_ms : 0;
    std::uint64_t window = gate_window_ms(n);
    // Comes before the attempt is looked at, so even a valid code has to wait. After 3 failures
    // the window is 4,000 ms; 1,500 ms later, 2,500 remain.
    if (elapsed < window) return gate::Wait{window - elapsed};
  }
  switch (attempt) {
    case GateAttempt::ValidCode:
      return gate::Admit{};
    case GateAttempt::NoCode:
      return gate::NeedCode{};
    case GateAttempt::WrongCode:
      break;
  }
  // Stays at the largest count instead of wrapping to 0, which would lift the wait.
  std::uint32_t next = n == std::numeric_limits<std::uint32_t>::max() ? n : n + 1;
  return gate::RecordFailure{next, window_for_exponent(n), next > 3};
}

}  // namespace engine_room
}  // namespace qel::store
