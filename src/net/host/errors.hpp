// Failures of the host's operations: a kind and the message its callers relay.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace qel::net::nethost {

struct HostError {
  enum class Kind : std::uint8_t { NotFound, WouldBlock, Other, WriteZero };
  Kind kind = Kind::Other;
  std::string message;
  bool operator==(const HostError&) const = default;
};

inline HostError not_found(std::string m) { return {HostError::Kind::NotFound, std::move(m)}; }
inline HostError other_error(std::string m) { return {HostError::Kind::Other, std::move(m)}; }

// "10s", "1500ms": how a bound is written in messages.
std::string bound_text(std::chrono::milliseconds bound);

}  // namespace qel::net::nethost
