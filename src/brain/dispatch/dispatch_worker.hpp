// The inbound stream dispatch worker: it watches the broker's list of mesh streams that
// peers opened to this node, reads each one's records and hands them to the handler of
// their kind.
#pragma once

#include <stop_token>

#include "brain/proc/brain_main.hpp"

namespace qel::brain::dispatch {

// The worker's body; returns when the stop is asked or its broker connection is lost.
void run_worker(std::stop_token stop, const proc::NetUp& up);

}  // namespace qel::brain::dispatch
