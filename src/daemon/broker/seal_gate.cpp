// The seal code gate: one wrong-code ledger per node (seal-ceremony-gate.json) shuts
// the gate for a doubling time after each miss. The ledger is written before any
// verdict is acted on; a ledger that cannot be written refuses the ceremony.
#include <variant>

#include "daemon/broker/seal_ceremony.hpp"
#include "net/pairing/ntp.hpp"
#include "net/pairing/totp.hpp"
#include "platform/clock.hpp"
#include "proto/oneline.hpp"
#include "store/perch/perch.hpp"
#include "store/trust/gate_ledger.hpp"
#include "store/trust/subnet.hpp"

namespace qel::daemon::broker::seal_ceremony {

namespace {

bool code_matches(std::string_view subnet, std::string_view code) {
  auto store = store::subnet::load_store();
  auto* rec = store::subnet::find_record(store, subnet);
  if (!rec) return false;
  const std::uint64_t t = net::ntp::ceremony_now();
  bool ok = false;
  if (auto s = rec->seed()) ok = net::totp::verify_code(*s, code, t) || ok;
  if (auto a = rec->admin_seed()) ok = net::totp::verify_code(*a, code, t) || ok;
  return ok;
}

std::uint64_t whole_seconds_up(std::uint64_t ms) { return ms / 1000 + (ms % 1000 != 0 ? 1 : 0); }

// Concurrent checks of two ceremonies read and write the one ledger file in turn.
std::mutex& ledger_lock() {
  static std::mutex mu;
  return mu;
}

}  // namespace

void check_code(Broker& b, std::uint64_t id, const std::string& code, const std::optional<std::string>& enroll_pubkey,
                const std::optional<std::string>& enroll_backend) {
  const auto path = store::perch::seal_ceremony_gate_path();
  store::GateDecision decision;
  const std::uint64_t now = platform::clock::now_ms();
  {
    std::lock_guard g(ledger_lock());
    auto ledger = store::engine_room::read_gate_from(path);
    const std::string subnet = subnet_of(b, id);
    const bool matched = code_matches(subnet, code);
    decision = store::engine_room::gate_decision(ledger, now,
                                                 matched ? store::GateAttempt::ValidCode : store::GateAttempt::WrongCode);
    store::GateLedger next = ledger;
    if (std::holds_alternative<store::gate::Admit>(decision)) next = {};
    else if (auto* f = std::get_if<store::gate::RecordFailure>(&decision)) next = {f->failures, now};
    if (auto w = store::engine_room::write_gate_to(next, path); !w) {
      proto::oneline::emit("SEAL_CEREMONY_LEDGER_UNWRITABLE: " + w.error() +
                           " — refusing the ceremony rather than serving an unbounded guess surface");
      return finish(b, id,
                    {std::string(wire::msg::seal_refused),
                     "the seal attempt ledger could not be written, and a limit that cannot be recorded is not a "
                     "limit — nothing was minted.",
                     std::nullopt});
    }
  }
  if (auto* w = std::get_if<store::gate::Wait>(&decision))
    return finish(b, id,
                  {std::string(wire::msg::seal_throttled),
                   "the seal gate is shut after repeated wrong codes — retry in " +
                       std::to_string(whole_seconds_up(w->remaining_ms)) + "s. Nothing was spent on this attempt.",
                   std::nullopt});
  if (auto* f = std::get_if<store::gate::RecordFailure>(&decision)) {
    if (f->alarm) raise_guess_alert(subnet_of(b, id), f->failures);
    return push_result(b, id, wire::msg::seal_refused,
                       "wrong code (" + std::to_string(f->failures) + " counted) — try again, or Esc to cancel.");
  }
  bool enrollment = false;
  {
    auto& c = ceremonies(b);
    std::lock_guard g(c.mu);
    auto it = c.table.find(id);
    enrollment = it != c.table.end() && it->second.enrollment.has_value();
  }
  if (enrollment) return finish(b, id, run_enrollment(b, id, now));
  if (enroll_pubkey && enroll_backend)
    return finish(b, id, mint_totp_and_enroll(b, id, now, *enroll_pubkey, *enroll_backend));
  finish(b, id, mint_totp(b, id, now));
}

}  // namespace qel::daemon::broker::seal_ceremony
