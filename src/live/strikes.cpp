/*
 * Turns the outcomes of turns into strike counts and, once a budget is used up, into fault texts
 * that are written to the endpoint's record. Each slot has its own failure streak and text, while
 * timeouts share one streak and one text across both slots. One mutex guards all of this, and it
 * stays held while the record is written, so publications follow the order of the changes. Seeding
 * restores texts from an earlier record and is meant to come before new outcomes are recorded,
 * since it overwrites the texts in memory.
 */
#include "live/strikes.hpp"

#include <cstdlib>
#include <map>

#include "platform/decimal.hpp"
#include "platform/utf8.hpp"
#include "proto/oneline.hpp"
#include "store/perch/info_json.hpp"
#include "store/perch/perch.hpp"

namespace qel::live {

namespace {

std::string n(std::uint32_t v) { return std::to_string(v); }

}  // namespace

std::string_view slot_name(Slot s) { return s == Slot::Turn ? "turn" : "ingest"; }

std::uint32_t read_budget(const char* variable, std::uint32_t fallback) {
  const char* v = std::getenv(variable);
  if (!v || !*v || !platform::utf8::is_valid_utf8(v)) return fallback;
  auto parsed = platform::parse_u64_decimal(v);
  // The full 32-bit range is accepted: 4294967295 is used and 4294967296 gives the fallback. A
  // budget of 0 is also accepted and is exhausted by the first strike.
  if (!parsed || *parsed > UINT32_MAX) return fallback;
  return static_cast<std::uint32_t>(*parsed);
}

void StrikeState::record(Slot slot, const TurnOutcome& outcome) {
  if (outcome.kind == TurnOutcome::Kind::Ok) {
    // Handled before the lock below, because clear_slot takes the same non-recursive mutex itself.
    clear_slot(slot);
    return;
  }
  if (outcome.none()) return;
  std::lock_guard lock(mu_);
  const std::string name(slot_name(slot));
  if (outcome.kind == TurnOutcome::Kind::Timeout) {
    ++s_.timeout_streak;
    const auto budget = read_budget("QEL_PSYCHE_TIMEOUT_STRIKE_BUDGET", kDefaultTimeoutBudget);
    proto::oneline::emit("PSYCHE_TIMEOUT:" + endpoint_ + " (" + name + " kill " + n(s_.timeout_streak) + "/" +
                         n(budget) + "): " + outcome.text);
    // The text stays standing while the count starts again. With a budget of 10, the tenth timeout
    // sets the text and the eleventh is logged as 1/10.
    if (s_.timeout_streak >= budget) {
      s_.timeout_text = "psyche " + name + " timed out " + n(s_.timeout_streak) +
                        "x consecutively (bound kills, not a defect): " + outcome.text;
      s_.timeout_streak = 0;
    }
  } else {
    // A failure leaves the timeout streak alone, and a timeout leaves the failure streaks alone.
    auto& streak = s_.fail_streak[static_cast<int>(slot)];
    ++streak;
    const auto budget = read_budget("QEL_PSYCHE_TURN_STRIKE_BUDGET", kDefaultTurnBudget);
    proto::oneline::emit("PSYCHE_TURN_FAIL:" + endpoint_ + " (" + name + " strike " + n(streak) + "/" + n(budget) +
                         "): " + outcome.text);
    if (streak >= budget) {
      (slot == Slot::Turn ? s_.turn_text : s_.ingest_text) =
          "psyche " + name + " failed " + n(streak) + "x consecutively: " + outcome.text;
      streak = 0;
    }
  }
  publish_locked();
}

// A success in either slot also ends the shared timeout streak, but the other slot's failures and
// text remain.
void StrikeState::clear_slot(Slot slot) {
  std::lock_guard lock(mu_);
  s_.timeout_streak = 0;
  s_.timeout_text.reset();
  s_.fail_streak[static_cast<int>(slot)] = 0;
  (slot == Slot::Turn ? s_.turn_text : s_.ingest_text).reset();
  publish_locked();
}

// The caller must hold mu_. Texts are joined in a fixed order, for example "A | B" for turn and
// timeout, and no text at all passes an empty reason.
void StrikeState::publish_locked() const {
  std::map<std::string, std::string> slots;
  std::string reason;
  auto add = [&](const char* lane, const std::optional<std::string>& text) {
    if (!text) return;
    slots[lane] = *text;
    if (!reason.empty()) reason += " | ";
    reason += *text;
  };
  add("turn", s_.turn_text);
  add("ingest", s_.ingest_text);
  add("timeout", s_.timeout_text);
  const auto dir = store::perch::endpoint_dir(endpoint_);
  (void)store::info_json::set_psyche_host_error(dir, slots.empty() ? std::nullopt : std::optional(reason), slots);
}

// Nothing is published here. An unknown lane is only logged, so the next publication does not
// include it.
void StrikeState::seed_from_info() {
  auto rec = store::info_json::read(store::perch::endpoint_dir(endpoint_));
  if (!rec || !rec->psyche_host_error || rec->psyche_host_error->slots.empty()) return;
  std::lock_guard lock(mu_);
  for (const auto& [lane, text] : rec->psyche_host_error->slots) {
    if (lane == "turn") s_.turn_text = text;
    else if (lane == "ingest") s_.ingest_text = text;
    else if (lane == "timeout") s_.timeout_text = text;
    else
      proto::oneline::emit("PSYCHE_SLOT_UNKNOWN:" + endpoint_ +
                           " (ignored, not seeded — this binary owns no latch that clears it): " + lane);
  }
}

StrikeState::Snapshot StrikeState::snapshot() const {
  std::lock_guard lock(mu_);
  return s_;
}

}  // namespace qel::live
