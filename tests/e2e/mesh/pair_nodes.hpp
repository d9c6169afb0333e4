// What the pairing and mesh tests on real daemons share beside the daemons themselves
// (mesh_daemons.hpp): member codes, a daemon's node address read off its broker, and a
// ceremony held open at a member so that its one ceremony slot stays taken. Header
// only: the helpers speak QUIC and the broker.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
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
#include <thread>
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

// An endpoint of the test's own on loopback that dials pairing connections.
inline auto pairing_dialer(bool discovery) {
  return net::quic::Endpoint::bind({.key = proto::identity::generate_keypair(),
                                    .alpns = {"qel-core/pair/0"},
                                    .bind_addrs = {"127.0.0.1:0"},
                                    .discovery = discovery});
}

// Whether a connection's close is a member's refusal as busy.
inline bool closed_busy(const std::optional<net::quic::CloseInfo>& info) {
  return info && info->cause == net::quic::CloseInfo::Cause::PeerApplication && info->code == 1 &&
         info->reason == "pairing busy";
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
    auto ep = pairing_dialer(true);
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

// Connections that reach a member's pairing route and never ask for a ceremony, as many
// as it lets wait at once: each it closes as idle is replaced at once, so that its
// waiting places stay held while no ceremony runs there.
class WaitingPlacesHolder {
 public:
  using Clock = std::chrono::steady_clock;

  explicit WaitingPlacesHolder(const proto::json::JsonValue& member_addr, std::size_t places = 16)
      : places_(places) {
    auto addr = wire::msg::read_node_address(member_addr);
    if (!addr) {
      error_ = "node address: " + addr.error().message;
      return;
    }
    id_ = addr->id;
    ips_ = ip_addrs(*addr);
    auto ep = pairing_dialer(false);
    if (!ep) {
      error_ = "bind: " + ep.error().text;
      return;
    }
    endpoint_.emplace(std::move(*ep));
    error_ = refill();
    if (error_.empty()) keeper_ = std::thread([this] { keep(); });
  }
  WaitingPlacesHolder(const WaitingPlacesHolder&) = delete;
  WaitingPlacesHolder& operator=(const WaitingPlacesHolder&) = delete;
  ~WaitingPlacesHolder() {
    stop_ = true;
    if (keeper_.joinable()) keeper_.join();
    for (auto& c : held_) c.close(0, "");
  }

  // Empty while the places are held.
  const std::string& error() const { return error_; }
  // Whether the member has turned one of these away as busy: every place was held then.
  bool full() const { return refused_.load() > 0; }

 private:
  // Connects until the member turns one away: one more than its places, the last
  // refused. The connect's error, or "".
  std::string refill() {
    std::erase_if(held_, [this](const net::quic::Connection& c) {
      if (closed_busy(c.close_info())) ++refused_;  // turned away a moment after its handshake
      return c.close_info().has_value();
    });
    while (held_.size() <= places_ && !stop_) {
      auto c = endpoint_->connect(id_, ips_, "qel-core/pair/0", Clock::now() + std::chrono::seconds(20));
      if (!c && closed_busy(c.error().peer_close)) {
        ++refused_;
        return "";
      }
      if (!c) return "connect: " + c.error().text;
      held_.push_back(std::move(*c));
      // The close can come just after the handshake is through.
      if (closed_busy(held_.back().close_info())) {
        held_.pop_back();
        ++refused_;
        return "";
      }
    }
    return "";
  }
  // Waits for the oldest to be closed, then fills the place it left.
  void keep() {
    while (!stop_) {
      if (!held_.empty()) (void)held_.front().closed(Clock::now() + std::chrono::milliseconds(200));
      (void)refill();
    }
  }

  std::size_t places_;
  std::string error_;
  std::array<std::uint8_t, 32> id_{};
  std::vector<std::string> ips_;
  std::optional<net::quic::Endpoint> endpoint_;
  std::vector<net::quic::Connection> held_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> refused_{0};
  std::thread keeper_;
};

}  // namespace qel::e2e
