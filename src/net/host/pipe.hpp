// An in-memory duplex pipe: the streams of the node's own loopback row. Each
// direction buffers at most 65536 bytes; a writer waits for room until its deadline.
#pragma once

#include <memory>
#include <utility>

#include "net/host/streams.hpp"

namespace qel::net::nethost {

struct PipeEnd {
  std::unique_ptr<StreamWriter> writer;
  std::unique_ptr<StreamReader> reader;
};

inline constexpr std::size_t kPipeBuffer = 65536;

// Bytes written on one end are read on the other.
std::pair<PipeEnd, PipeEnd> duplex_pipe(std::size_t buffer = kPipeBuffer);

}  // namespace qel::net::nethost
