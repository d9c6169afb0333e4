// Two endpoints on loopback for the QUIC tests.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "net/quic/quic.hpp"
#include "proto/identity.hpp"

namespace qel::net::quic::testing {

// Yields a fixed point in time, not a span, so make a new one for each call that should have its
// full wait.
inline Deadline in(std::chrono::milliseconds ms) { return Clock::now() + ms; }
inline Deadline soon() { return in(std::chrono::seconds(10)); }

inline const std::vector<std::string> kNodeAlpns = {"qel-core/net/0", "qel-core/pair/0"};

inline BindConfig loopback_config(const proto::identity::KeyPair& key,
                                  std::vector<std::string> alpns = kNodeAlpns) {
  // Port 0 lets the system pick a free one, so endpoints never collide; read it back from
  // local_addrs().
  BindConfig c{key, std::move(alpns), {"127.0.0.1:0"}};
  c.discovery = false;
  return c;
}

inline std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace qel::net::quic::testing
