// The QUIC module of the executable, loaded on first use.
#pragma once

#include <string>

namespace qel::app {

// Loads libqel_quic.so from beside the executable once; what went wrong, empty once it
// is loaded. The daemon asks before its network host starts, so that a missing module
// is a failed start and not an abort at the first QUIC call.
const std::string& load_quic_module();

}  // namespace qel::app
