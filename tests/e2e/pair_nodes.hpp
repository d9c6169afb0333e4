// What the pairing tests on real daemons share: a daemon's node address read off its
// broker, and a pairing connection held open at a member so that its one ceremony
// slot stays taken. Header only: the helpers speak QUIC and the broker.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "client/brain_client.hpp"
#include "client/brain_requests.hpp"
#include "net/quic/quic.hpp"
#include "platform/clock.hpp"
#include "proto/identity.hpp"
#include "wire/local/msg_net.hpp"
#include "wire/mesh/node_address.hpp"

namespace qel::e2e {

// The node address (JSON) of the daemon behind `broker`, once its network host is up.
inline std::optional<proto::json::JsonValue> daemon_node_address(const std::string& broker) {
  auto b = daemon::Brain::connect(broker, platform::clock::now_ms());
  if (!b) return std::nullopt;
  auto s = daemon::net_status(*b);
  if (!s || !s->enabled || !s->node_id_hex) return std::nullopt;
  return s->addr;
}

// A joiner that opened a pairing ceremony at a member and went quiet: it sent one byte
// of its opening frame, so the member waits for the rest and turns every other
// pairing connection away until this one closes.
class CeremonyHolder {
 public:
  using Clock = std::chrono::steady_clock;

  explicit CeremonyHolder(const proto::json::JsonValue& member_addr) {
    auto addr = wire::msg::read_node_address(member_addr);
    if (!addr) {
      error_ = "node address: " + addr.error().message;
      return;
    }
    std::vector<std::string> ips;
    for (auto& t : addr->addrs)
      if (auto* ip = std::get_if<wire::msg::NodeAddress::Ip>(&t)) ips.push_back(ip->addr);
    auto ep = net::quic::Endpoint::bind({.key = proto::identity::generate_keypair(),
                                         .alpns = {"qel-core/pair/0"},
                                         .bind_addrs = {"127.0.0.1:0"},
                                         .discovery = true});
    if (!ep) {
      error_ = "bind: " + ep.error().text;
      return;
    }
    endpoint_.emplace(std::move(*ep));
    auto conn = endpoint_->connect(addr->id, ips, "qel-core/pair/0", Clock::now() + std::chrono::seconds(10));
    if (!conn) {
      error_ = "connect: " + conn.error().text;
      return;
    }
    conn_.emplace(std::move(*conn));
    auto bi = conn_->open_bi(Clock::now() + std::chrono::seconds(5));
    if (!bi) {
      error_ = "open_bi: " + bi.error().text;
      return;
    }
    if (auto w = bi->send.write_all(std::string_view("\0", 1), Clock::now() + std::chrono::seconds(5)); !w) {
      error_ = "write: " + w.error().text;
      return;
    }
    stream_.emplace(std::move(*bi));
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
