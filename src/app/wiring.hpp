// The one place that fills the seams of every role of the executable: the command
// line, the daemon and the brain.
#pragma once

#include "platform/services.hpp"

namespace qel::app {

platform::NodeServices node_services();

}  // namespace qel::app
