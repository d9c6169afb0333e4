// Strike budgets of an endpoint's psyche: consecutive timeouts (of either slot) and
// consecutive failures (per slot) counted against budgets read from the environment
// at every use. An exhausted budget leaves a standing fault text, published into
// info.json as psyche_host_error until a success of its slot clears it.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qel::live {

struct TurnOutcome {
  enum class Kind { None, Ok, Timeout, Failure } kind = Kind::None;
  std::string text;
  static TurnOutcome ok() { return {Kind::Ok, {}}; }
  static TurnOutcome timeout(std::string t) { return {Kind::Timeout, std::move(t)}; }
  static TurnOutcome failure(std::string t) { return {Kind::Failure, std::move(t)}; }
  bool none() const { return kind == Kind::None; }
  bool operator==(const TurnOutcome&) const = default;
};

enum class Slot { Turn = 0, Ingest = 1 };
std::string_view slot_name(Slot s);

inline constexpr std::uint32_t kDefaultTimeoutBudget = 10;
inline constexpr std::uint32_t kDefaultTurnBudget = 3;
// An unsigned decimal with an optional "+"; anything else (or unset) gives `fallback`.
std::uint32_t read_budget(const char* variable, std::uint32_t fallback);

class StrikeState {
 public:
  explicit StrikeState(std::string endpoint) : endpoint_(std::move(endpoint)) {}

  void record(Slot slot, const TurnOutcome& outcome);
  void clear_slot(Slot slot);
  // Takes the fault texts info.json holds; streaks start at 0.
  void seed_from_info();

  struct Snapshot {
    std::optional<std::string> turn_text, ingest_text, timeout_text;
    std::uint32_t timeout_streak = 0;
    std::uint32_t fail_streak[2] = {0, 0};
  };
  Snapshot snapshot() const;

 private:
  void publish_locked() const;

  std::string endpoint_;
  mutable std::mutex mu_;
  Snapshot s_;
};

}  // namespace qel::live
