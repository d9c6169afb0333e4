// What the pairing and mesh tests on real daemons share: daemons side by side on one
// runtime directory, a daemon's node address read off its broker, and a ceremony held
// open at a member so that its one ceremony slot stays taken. Header only: the helpers
// speak QUIC and the broker.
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
#include "e2e/mesh/shared_run_dir.hpp"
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

// One daemon of a test's own: its state home under the test's directory, its process
// once started, and its node id and address once its network is up.
struct DaemonNode {
  explicit DaemonNode(std::string n) : name(std::move(n)) {}

  std::string name;
  std::filesystem::path home{};
  std::optional<platform::ChildProcess> proc{};
  std::string id{};
  proto::json::JsonValue addr{};

  std::filesystem::path identity() const { return home / "identity"; }
  std::string broker_name() const { return "qel-daemon-broker-" + client::socket_hash_of(home) + ".sock"; }
  std::string log() const { return slurp(home / "logs" / "daemon.stderr.log"); }
};

// Daemons side by side: one runtime directory they and this process share (so this
// process reaches every daemon's pipe), a home for each, and every daemon (and what it
// started) killed when the test ends.
class DaemonsTest : public ::testing::Test {
 protected:
  explicit DaemonsTest(const char* tag) : dir_(tag) {}

  // The shared runtime directory, with this process pointed at it.
  void make_run_dir() {
    ASSERT_TRUE(dir_.made());
    run_ = share_run_dir(dir_.path(), env_);
  }
  // The shared runtime directory, and a home for each of `nodes` with `daemon_json`.
  void make_homes(std::initializer_list<DaemonNode*> nodes, std::string_view daemon_json) {
    ASSERT_NO_FATAL_FAILURE(make_run_dir());
    for (auto* n : nodes) {
      nodes_.push_back(n);
      n->home = dir_.path() / n->name;
      std::filesystem::create_directories(n->identity());
      std::ofstream(n->home / "daemon.json") << daemon_json;
    }
  }
  void TearDown() override {
    for (auto* n : nodes_) {
      test::kill_processes_with_env("QEL_HOME=" + n->home.string());
      kill_and_reap(n->proc);
    }
  }

  // What a command for `n` runs under: its home, the shared runtime directory, no clock server.
  std::map<std::string, std::string> env_of(const DaemonNode& n) const {
    return {{"QEL_HOME", n.home.string()}, {"XDG_RUNTIME_DIR", run_.string()}, {"QEL_NTP_SERVER", "off"}};
  }
  // `qel node run` for `n` under `env`, off any terminal and in a process group of its own.
  void spawn_daemon(DaemonNode& n, const std::map<std::string, std::string>& env) {
    auto o = qel_options({"node", "run"}, env, session_vars());
    o.null_stdio = true;
    o.new_process_group = true;
    auto child = platform::spawn(o);
    ASSERT_TRUE(child) << child.error().text;
    n.proc.emplace(std::move(*child));
  }
  // Waits until `n`'s broker says its network is up; its id and address are then known.
  void await_network(DaemonNode& n) {
    std::optional<wire::msg::NetStatusReply> status;
    ASSERT_TRUE(eventually([&] {
      auto b = client::BrokerClient::connect(n.broker_name(), platform::clock::now_ms());
      if (!b) return false;
      auto s = client::net_status(*b);
      if (s && s->enabled) status = *s;
      return status.has_value();
    }, std::chrono::seconds(30))) << n.name << ": " << n.log();
    ASSERT_TRUE(status->node_id_hex);
    n.id = *status->node_id_hex;
    n.addr = status->addr;
  }

  test::TempDir dir_;
  test::EnvGuard env_;
  std::filesystem::path run_;

 private:
  std::vector<DaemonNode*> nodes_;
};

// A seed of one repeated byte, and a subnet record holding it as a member would.
inline store::Seed seed_of(std::uint8_t fill) {
  store::Seed s{};
  s.fill(fill);
  return s;
}
inline store::SubnetRecord subnet_with_seed(std::string name, std::uint8_t fill) {
  store::SubnetRecord r;
  r.name = std::move(name);
  r.seed_hex = store::subnet::seed_hex(seed_of(fill));
  r.epoch = 1;
  r.created = "1";
  return r;
}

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
