// Single frames on a local pipe as the command line reads and writes them: a u32
// big-endian length (at most 16 MiB) and one Envelope as JSON. Oversized frames are
// "frame too large: {} bytes" (invalid data) on both sides; a body that is not one
// Envelope is invalid data carrying the JSON error.
#pragma once

#include <expected>

#include "client/ipc.hpp"
#include "platform/result.hpp"

namespace qel::cli {

inline qel::Result<void, platform::IoError> write_frame(const platform::LocalStream& pipe,
                                                          const wire::Envelope& envelope) {
  return client::ipc::write_envelope(pipe, envelope);
}

inline qel::Result<wire::Envelope, platform::IoError> read_frame(const platform::LocalStream& pipe) {
  return client::ipc::read_envelope(pipe);
}

}  // namespace qel::cli
