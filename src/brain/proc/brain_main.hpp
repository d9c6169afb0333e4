// The brain child's own loop: it connects back to the broker, announces its image,
// resumes the sessions' cursors and keeps its heartbeat; once the network is enabled it
// starts the workers that consume it (the inbound stream dispatch, the peer pump).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "brain/proc/feed_context.hpp"
#include "platform/result.hpp"

namespace qel::brain::proc {

// What the daemon's side of the executable lends the brain: the shared standard-error
// log, the ready marker the supervisor watches, and the shells' restore loop.
struct ChildHooks {
  std::function<void(std::uint64_t generation)> persist_log;
  // Writes the ready marker; returns a short note on how it went, for the phase line.
  std::function<std::string(std::uint64_t generation)> write_ready;
  // Runs for the brain's life on its own thread.
  std::function<void(std::stop_token)> restore_shells;
};

// What a network consumer is told when it starts.
struct NetUp {
  std::string node_id_hex;  // this node's key, as the broker's status has it
  std::uint64_t generation = 0;
  std::shared_ptr<FeedContext> feed;  // the same one for every consumer
};

// The peer pump's consumer name, which the start-up line looks for.
inline constexpr std::string_view kPeerPump = "peer pump";

// A worker started once the network is enabled ("dispatch", kPeerPump). It runs on its own thread with its own
// broker connection until the stop token is set or it returns (a worker that returns is
// started again after a pause, so one lost connection does not end the node's network
// work).
struct NetConsumer {
  std::string name;
  std::function<void(std::stop_token, const NetUp&)> run;
  // Asked once, when the network comes up; unset means always wanted.
  std::function<bool()> wanted{};
};

// The consumers this build starts, in order.
std::vector<NetConsumer> net_consumers();

// Runs the brain until the broker is lost; returns that error's text. `start_reason`
// is "cold", "crash" or "update".
std::string main(std::uint64_t generation, std::string_view start_reason, const ChildHooks& hooks,
                 std::vector<NetConsumer> consumers);

// The entry of the brain command: removes the session identity from the environment
// and runs main with this build's consumers. Success never comes back.
qel::Result<void, std::string> run_child(std::uint64_t generation, std::string_view start_reason,
                                         const ChildHooks& hooks);

}  // namespace qel::brain::proc
