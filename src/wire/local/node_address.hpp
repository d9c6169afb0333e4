// The JSON value that names a peer node and where it can be reached:
//   {"id": <node id>, "addrs": [{"Relay": url} | {"Ip": "host:port"} |
//                               {"Custom": {"id": n, "data": <custom bytes>}}]}
// Records carry it unread; the broker reads it when it dials.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/result.hpp"
#include "proto/json.hpp"

namespace qel::wire::msg {

struct NodeAddress {
  struct Relay {
    std::string url;
    bool operator==(const Relay&) const = default;
  };
  // A socket address in its usual text form: "1.2.3.4:5" or "[::1]:5".
  struct Ip {
    std::string addr;
    bool operator==(const Ip&) const = default;
  };
  // A transport of the network layer's own; its data are at most 30 bytes inline
  // or any length on the heap.
  struct Custom {
    std::uint64_t id = 0;
    std::string data;
    bool operator==(const Custom&) const = default;
  };
  using Transport = std::variant<Relay, Ip, Custom>;

  std::array<std::uint8_t, 32> id{};
  std::vector<Transport> addrs;  // no address twice
  bool operator==(const NodeAddress&) const = default;
};

struct NodeAddressError {
  bool bad_id = false;  // the address's shape is fine, its id is not a node id
  std::string message;
};

// Reads an address value. The id is 64 lower-case hexadecimal characters, or, at any
// other length, unpadded base32 of the 32 bytes in either case; it must be a valid
// public key. Repeated transports are kept once.
qel::Result<NodeAddress, NodeAddressError> read_node_address(const proto::json::JsonValue& v);

// The id as hexadecimal, the transports in their stored order; custom data of up to
// 30 bytes inline, longer ones on the heap.
proto::json::JsonValue write_node_address(const NodeAddress& a);

// Reads a node id text by the rules above.
qel::Result<std::array<std::uint8_t, 32>, std::string> parse_node_id(std::string_view text);

// Normalises a socket address text; fails with "invalid socket address syntax".
qel::Result<std::string, std::string> parse_socket_addr(std::string_view text);

}  // namespace qel::wire::msg
