// A connection-bound mesh stream opened through a node's broker, as a remote attach or
// fetch opens one.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "client/brain_client.hpp"
#include "client/brain_requests.hpp"
#include "platform/clock.hpp"
#include "proto/json.hpp"

namespace qel::e2e {

// The broker client of `broker` and a new stream on its connection to node `to_id`;
// none when the broker, the dial or the open refused.
inline std::optional<std::pair<client::BrokerClient, std::uint64_t>> open_mesh_stream(const std::string& broker,
                                                                                     const std::string& to_id) {
  using namespace std::chrono_literals;
  auto c = client::BrokerClient::cold_start_pump(broker, platform::clock::now_ms(), 10s, true);
  if (!c) return std::nullopt;
  auto addr = proto::json::JsonValue(nlohmann::ordered_json{{"id", to_id}, {"addrs", nlohmann::ordered_json::array()}});
  auto d = client::net_dial(*c, addr, 0, std::nullopt);
  if (!d) return std::nullopt;
  auto s = client::net_stream_open(*c, d->conn_id, 0, std::nullopt, wire::msg::StreamLifetime::ConnectionBound);
  if (!s) return std::nullopt;
  return std::pair<client::BrokerClient, std::uint64_t>{std::move(*c), s->stream_id};
}

}  // namespace qel::e2e
