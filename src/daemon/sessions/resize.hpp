// Resizing a hosted session as a transition: output is held while the size changes,
// the child is given a moment to go quiet, the terminal is resized, the held output
// is replayed into the screen at the geometry it was produced for, and every sink is
// re-synchronised with one repaint that also sets the presentation floor.
#pragma once

#include <cstdint>
#include <string>

#include "daemon/broker/broker.hpp"
#include "daemon/sessions/output_ring.hpp"
#include "wire/local/msg_session.hpp"

namespace qel::daemon::sessionhost {

void handle_resize(Broker& b, const wire::msg::ResizeReq& req, ConnState& cs);

// Each of these expects the session lock to be held.
void apply_resize(SessionState& s, std::uint16_t rows, std::uint16_t cols);
void abort_resize_transition(SessionState& s);
std::string replay_held_output(SessionState& s, ResizeTransition& t, std::uint16_t rows, std::uint16_t cols);
void sync_presentation(SessionState& s, bool held, std::uint64_t last_held_seq, const std::string& captured);

}  // namespace qel::daemon::sessionhost
