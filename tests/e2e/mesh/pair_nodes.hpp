// What the pairing and mesh tests on real daemons share beside the daemons themselves
// (mesh_daemons.hpp): member codes, a daemon's node address read off its broker, and a
// ceremony held open at a member so that its one ceremony slot stays taken. Header
// only: the helpers speak QUIC and the broker.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/brain_client.hpp"
#include "client/brain_requests.hpp"
#include "client/pipe_names.hpp"
#include "e2e/e2e_home.hpp"
#include "e2e/mesh/mesh_daemons.hpp"
#include "net/pairing/wire.hpp"
#include "net/quic/quic.hpp"
#include "platform/clock.hpp"
#include "proto/identity.hpp"
#include "proto/totp.hpp"
#include "store/trust/subnet.hpp"
#include "support/env.hpp"
#include "support/reap.hpp"
#include "support/temp_home.hpp"
#include "wire/local/msg_net.hpp"
#include "wire/local/node_address.hpp"

namespace qel::e2e {

// The member code of seed `fill` `steps` steps from now, by this machine's clock.
inline std::string code_of(std::uint8_t fill, std::int64_t steps = 0) {
  auto step = static_cast<std::int64_t>(platform::clock::now_secs() / 30) + steps;
  return proto::totp::step_code(seed_of(fill), static_cast<std::uint64_t>(step));
}

// A node address that names only the key: the dialer finds the transports itself.
inline proto::json::JsonValue by_key(const std::string& id) {
  return proto::json::JsonValue(nlohmann::ordered_json{{"id", id}, {"addrs", nlohmann::ordered_json::array()}});
}

// The node address (JSON) of the daemon behind `broker`, once its network host is up.
inline std::optional<proto::json::JsonValue> daemon_node_address(const std::string& broker) {
  auto b = client::BrokerClient::connect(broker, platform::clock::now_ms());
  if (!b) return std::nullopt;
  auto s = client::net_status(*b);
  if (!s || !s->enabled || !s->node_id_hex) return std::nullopt;
  return s->addr;
}

// The IP transports of a node address.
inline std::vector<std::string> ip_addrs(const wire::msg::NodeAddress& addr) {
  std::vector<std::string> ips;
  for (auto& t : addr.addrs)
    if (auto* ip = std::get_if<wire::msg::NodeAddress::Ip>(&t)) ips.push_back(ip->addr);
  return ips;
}

// A joiner that went quiet in the middle of a ceremony: it asked the member for
// `subnet` at this machine's current step and, once the member's first answer has
// come, says nothing more. Until it closes, the member is in a ceremony and turns
// every other pairing connection away; closing counts as a failed ceremony for that
// subnet.
class CeremonyHolder {
 public:
  using Clock = std::chrono::steady_clock;

  CeremonyHolder(const proto::json::JsonValue& member_addr, const std::string& subnet) {
    namespace w = net::pairing_wire;
    auto addr = wire::msg::read_node_address(member_addr);
    if (!addr) {
      error_ = "node address: " + addr.error().message;
      return;
    }
    const auto ips = ip_addrs(*addr);
    auto ep = net::quic::Endpoint::bind({.key = proto::identity::generate_keypair(),
                                         .alpns = {"qel-core/pair/0"},
                                         .bind_addrs = {"127.0.0.1:0"},
                                         .discovery = true});
    if (!ep) {
      error_ = "bind: " + ep.error().text;
      return;
    }
    endpoint_.emplace(std::move(*ep));
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    auto conn = endpoint_->connect(addr->id, ips, "qel-core/pair/0", deadline);
    if (!conn) {
      error_ = "connect: " + conn.error().text;
      return;
    }
    conn_.emplace(std::move(*conn));
    auto bi = conn_->open_bi(deadline);
    if (!bi) {
      error_ = "open_bi: " + bi.error().text;
      return;
    }
    stream_.emplace(std::move(*bi));
    auto hello = w::encode_hello(subnet, platform::clock::now_secs() / 30, std::nullopt);
    if (auto sent = w::write_frame(stream_->send, hello, deadline); !sent) {
      error_ = "hello: " + sent.error().display();
      return;
    }
    auto answer = w::read_frame(stream_->recv, deadline);
    if (!answer) {
      error_ = "answer: " + answer.error().display();
      return;
    }
    if (!std::holds_alternative<w::Announce>(*answer)) error_ = "the member answered other than with its announce";
  }
  CeremonyHolder(const CeremonyHolder&) = delete;
  CeremonyHolder& operator=(const CeremonyHolder&) = delete;
  ~CeremonyHolder() { release(); }

  // Empty when the ceremony is held.
  const std::string& error() const { return error_; }

  void release() {
    if (conn_) conn_->close(0, "");
    stream_.reset();
    conn_.reset();
  }

 private:
  std::string error_;
  std::optional<net::quic::Endpoint> endpoint_;
  std::optional<net::quic::Connection> conn_;
  std::optional<net::quic::BiStream> stream_;
};

}  // namespace qel::e2e
