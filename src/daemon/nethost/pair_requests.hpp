// The broker's pairing requests: `pair-join` (one step), `pair-meet` then
// `pair-code-submit` (two steps, the met member remembered for five minutes). Every
// outcome of a join, success or failure, is one "pair-joined" reply whose class tells
// why it failed; only undecodable payloads and a missing network host are errors.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "daemon/broker/broker.hpp"
#include "wire/local/node_address.hpp"

namespace qel::daemon::nethost {

inline constexpr std::chrono::seconds kMeetingLife{300};

// The met members waiting for their code, shared by every connection.
struct PairMeetings : BrokerComponent {
  struct Meeting {
    std::string subnet;
    wire::msg::NodeAddress member;
    std::chrono::steady_clock::time_point deadline;
  };
  std::mutex mu;
  std::map<std::uint64_t, Meeting> table;
  std::uint64_t next_id = 1;
  // The monotonic clock; tests move it.
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

inline PairMeetings& pair_meetings(Broker& b) { return b.component<PairMeetings>(); }

void register_pair_handlers(Broker& b);

}  // namespace qel::daemon::nethost
