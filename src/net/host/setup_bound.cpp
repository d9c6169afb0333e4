#include "net/host/setup_bound.hpp"

#include <algorithm>

namespace qel::net::nethost {

SetupBound::SetupBound(std::chrono::milliseconds op_bound, const StageLabel& stage, Side side)
    : op_bound_(op_bound),
      step_budgets_(side == Side::Acceptor ? kAcceptorStepBudgets : kStepBudgets),
      stage_(stage),
      awaiting_first_(side == Side::Acceptor),
      steps_(stage.steps()) {}

void SetupBound::watch(quic::Connection conn) {
  std::lock_guard g(mu_);
  begun_ = std::min(begun_, conn.began());
  conn_ = std::move(conn);
  step_at_ = Clock::now();
}

SetupBound::Clock::time_point SetupBound::backstop() const {
  std::lock_guard g(mu_);
  return begun_ + kSetupBackstop;
}

std::chrono::milliseconds SetupBound::budget_locked() const {
  if (!conn_) return op_bound_;
  return std::max(op_bound_, std::chrono::ceil<std::chrono::milliseconds>(2 * conn_->pto()));
}

std::chrono::milliseconds SetupBound::budget() const {
  std::lock_guard g(mu_);
  return budget_locked();
}

std::optional<SetupBound::Passed> SetupBound::passed() const {
  std::lock_guard g(mu_);
  return why_;
}

std::optional<SetupBound::Passed> SetupBound::past() {
  std::lock_guard g(mu_);
  if (why_ || !conn_) return why_;
  const auto now = Clock::now();
  const auto budget = budget_locked();
  if (now >= begun_ + kSetupBackstop)
    return why_ = Passed{false, std::chrono::duration_cast<std::chrono::milliseconds>(kSetupBackstop)};
  // The first bound: a connection that says nothing holds its seat one budget, whatever
  // it pings or answers.
  if (awaiting_first_) {
    if (conn_->stream_bytes_in() > 0) {
      awaiting_first_ = false;
    } else if (now - step_at_ >= budget) {
      return why_ = Passed{conn_->quiet_for() >= budget, budget, true};
    }
  }
  // A peer with nothing to say is heard at its keep-alives: quiet counts past the QUIC
  // layer's own floor for one that answers nothing.
  const auto quiet = std::max<std::chrono::milliseconds>(budget, quic::kUnansweredFor);
  if (conn_->quiet_for() >= quiet) return why_ = Passed{true, quiet};
  // Each step the proof takes moves it on; one that goes no further is held to its budgets.
  if (const auto steps = stage_.steps(); steps != steps_) {
    steps_ = steps;
    step_at_ = now;
  } else if (now - step_at_ >= step_budgets_ * budget) {
    return why_ = Passed{false, step_budgets_ * budget};
  }
  return why_;
}

}  // namespace qel::net::nethost
