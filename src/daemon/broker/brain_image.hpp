// What the broker answers about the daemon's own processes: which program the daemon
// and the current brain run, the planned brain restart and the stall-eviction count.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/chan.hpp"
#include "proto/version.hpp"

namespace qel::daemon {

class Broker;

// The program's version text, as the daemon reports it and the brain announces it.
inline constexpr std::string_view program_version = proto::program_version;

// The generation the supervisor launched last, plus one (saturating); 0 before the
// first launch. Written by the supervisor, read by the announce handler.
std::atomic<std::uint64_t>& current_brain_generation();

// "broker-image", "coordinator-image-announce", "coordinator-image", "brain-restart"
// and "stall-evicts".
void register_brain_image_handlers(Broker& b);
// Fills the broker's write-once supervisor link (the planned-restart flag). A second
// offer is refused and returns false.
bool set_supervisor_link(Broker& b, std::shared_ptr<std::atomic<bool>> restart_request);

// Poked by whoever raises the supervisor's stop or restart flag, and when its brain
// ends: the supervisor waits on it between looks.
platform::chan::Wake& supervisor_doorbell();

}  // namespace qel::daemon
