// How long a mesh connection's set-up may go on once its handshake is done: the proof,
// the roster exchange and the seed hand-over are bounded by time without progress on
// the path, not by a fixed time that a thin or deep link cannot meet (the handshake
// itself is bounded so by the QUIC layer). The set-up is past its bound once the peer
// has been quiet on the connection for a budget (the operation bound, or two of the
// connection's own probe timeouts where those are longer; never under the QUIC layer's
// floor for a peer that answers nothing, kUnansweredFor), or once one of its steps (a
// frame of the exchange, which is at most 64 KiB) has lasted kStepBudgets budgets: a peer
// whose transport answers while its proof stands still does not hold the other side for
// ever. The accepting side, which reads first, also gives up once nothing of the proof
// came within one budget: a connection that says nothing gives its seat back then, and
// its pings and answers count for nothing. What a set-up takes in all is counted from
// the connection's first packet, its handshake included.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "net/quic/quic.hpp"
#include "net/seedproof/proof_types.hpp"

namespace qel::net::nethost {

inline constexpr int kStepBudgets = 3;
// The accepting side waits one budget more at a step: the dialler, which began first,
// gives up first and says why.
inline constexpr int kAcceptorStepBudgets = kStepBudgets + 1;
// What no set-up outlasts, however it moves: a handshake that hears the peer but never
// completes, or a proof dragged out a byte at a time.
inline constexpr std::chrono::minutes kSetupBackstop{5};

class SetupBound {
 public:
  using Clock = std::chrono::steady_clock;

  enum class Side : std::uint8_t { Dialer, Acceptor };
  SetupBound(std::chrono::milliseconds op_bound, const StageLabel& stage, Side side = Side::Dialer);

  // The connection whose set-up this bounds, once its handshake is done.
  void watch(quic::Connection conn);
  struct Passed {
    bool quiet = false;  // the peer was quiet for `bound`; else a step went no further in it
    std::chrono::milliseconds bound{0};
    bool nothing_came = false;  // accepted: nothing of the proof came within `bound`
  };
  // Whether the set-up is past its bound, and how; once past, it stays so.
  std::optional<Passed> past();
  // What past() last said, without looking again.
  std::optional<Passed> passed() const;
  // The budget now: the operation bound, or two probe timeouts where longer.
  std::chrono::milliseconds budget() const;
  Clock::time_point backstop() const;

 private:
  std::chrono::milliseconds budget_locked() const;

  mutable std::mutex mu_;
  const std::chrono::milliseconds op_bound_;
  const int step_budgets_;
  const StageLabel& stage_;
  Clock::time_point begun_ = Clock::now();
  // Accepted, and nothing of the proof came yet.
  bool awaiting_first_ = false;
  std::optional<quic::Connection> conn_;
  std::uint64_t steps_ = 0;
  Clock::time_point step_at_ = Clock::now();
  std::optional<Passed> why_;
};

}  // namespace qel::net::nethost
