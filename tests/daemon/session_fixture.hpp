// A real broker with the session arms on a temporary state home and runtime
// directory, and small helpers for reading what it sends.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/brain_client.hpp"
#include "daemon/broker/broker.hpp"
#include "daemon/broker/op_ledger.hpp"
#include "daemon/sessions/register_session_handlers.hpp"
#include "daemon/sessions/sessions.hpp"
#include "proto/json.hpp"
#include "store/perch/info_json.hpp"
#include "store/perch/perch.hpp"
#include "support/broker_kinds.hpp"
#include "support/env.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"
#include "wire/codec/codec_util.hpp"
#include "wire/local/msg_session.hpp"

namespace qel::daemon::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SessionBrokerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_.emplace("qel-sess");
    ASSERT_TRUE(tmp_->made());
    dir_ = tmp_->path();
    home_ = qel::test::make_daemon_home(dir_, env_);
    platform::ignore_sigpipe();
    pipe_ = "qel-daemon-broker-" + std::to_string(::getpid()) + "-" + std::to_string(++counter()) + ".sock";
    auto b = Broker::make(pipe_);
    ASSERT_TRUE(b) << b.error().text;
    broker_ = *b;
    ASSERT_TRUE(broker::install_op_ledger(*broker_, home_ / "daemon-effects.log"));
    sessionhost::register_session_handlers(*broker_);
    accept_ = std::thread([b = broker_] { (void)b->accept_loop(b); });
  }

  void TearDown() override {
    if (broker_) {
      auto& comp = sessionhost::sessions(*broker_);
      {
        std::lock_guard g(comp.table->mu);
        for (auto& [id, row] : comp.table->rows) term::pty::kill_child(*row.pty);
      }
      for (int i = 0; i < 300; ++i) {
        {
          std::lock_guard g(comp.table->mu);
          if (comp.table->rows.empty()) break;
        }
        std::this_thread::sleep_for(20ms);
      }
      broker_->shutdown();
      // A session's threads outlive its row (the exit's records, a message put back in
      // the spool), each holding the hooks: they write into this home, so it and its
      // variables stay until the last has let go.
      (void)qel::test::wait_until([&] { return comp.hooks.use_count() == 1; }, 30s);
    }
    if (accept_.joinable()) accept_.join();
    tmp_.reset();
  }

  static int& counter() {
    static int n = 0;
    return n;
  }

  client::BrokerClient client(std::chrono::seconds timeout = 10s) {
    auto b = client::BrokerClient::cold_start_pump(pipe_, 0, std::chrono::nanoseconds(timeout), true);
    EXPECT_TRUE(b) << (b ? "" : b.error().text);
    return std::move(*b);
  }

  // Creates the endpoint's perch with a minimal info.json.
  fs::path make_perch(const std::string& endpoint) {
    auto dir = store::perch::endpoint_dir(endpoint);
    fs::create_directories(dir);
    auto rec = store::InfoJson::make(endpoint, "2026-01-01T00:00:00Z", 1, "", "live_agent");
    EXPECT_TRUE(store::info_json::write(dir, rec));
    return dir;
  }

  static wire::msg::SpawnReq shell(std::string script, std::string endpoint = "") {
    wire::msg::SpawnReq r;
    r.program = "/bin/sh";
    r.args = {"-c", std::move(script)};
    r.rows = 24;
    r.cols = 80;
    r.endpoint = std::move(endpoint);
    return r;
  }

  HostedSession* row(std::uint64_t id) {
    auto& comp = sessionhost::sessions(*broker_);
    std::lock_guard g(comp.table->mu);
    auto it = comp.table->rows.find(id);
    return it == comp.table->rows.end() ? nullptr : &it->second;
  }
  bool push_input(std::uint64_t id, std::string bytes) {
    std::shared_ptr<InputQueue> q;
    {
      auto& comp = sessionhost::sessions(*broker_);
      std::lock_guard g(comp.table->mu);
      auto it = comp.table->rows.find(id);
      if (it == comp.table->rows.end()) return false;
      q = it->second.input;
    }
    return q->push(std::move(bytes));
  }
  std::size_t row_count() {
    auto& comp = sessionhost::sessions(*broker_);
    std::lock_guard g(comp.table->mu);
    return comp.table->rows.size();
  }
  bool wait_rows(std::size_t n, std::chrono::milliseconds limit = 15000ms) {
    return qel::test::wait_until([&] { return row_count() == n; }, limit);
  }

  std::optional<qel::test::TempDir> tmp_;
  qel::test::EnvGuard env_;
  fs::path dir_, home_;
  std::string pipe_;
  std::shared_ptr<Broker> broker_;
  std::thread accept_;
};

inline std::string message_of(const wire::Envelope& e) {
  return e.payload.get().is_object() ? e.payload.get().value("message", std::string()) : std::string();
}

// Requests and replies by their record types.
using qel::test::send;
using qel::test::take;
using qel::test::wait_for;

// The bytes of an output event, and its seq and sync flag.
struct Out {
  std::uint64_t session = 0, seq = 0;
  bool sync = false;
  std::string data;
};
inline std::optional<Out> output_of(const wire::Envelope& e) {
  if (!wire::is<wire::msg::OutputEvent>(e)) return std::nullopt;
  auto ev = wire::read_msg<wire::msg::OutputEvent>(e.payload);
  if (!ev) return std::nullopt;
  auto d = ev->data_b64.decode();
  if (!d) return std::nullopt;
  return Out{ev->session_id, ev->seq, ev->sync, *d};
}

// Collects output (from `already` first, then the connection) until the text holds
// `needle`; every other frame goes to `others`.
inline bool output_until(client::BrokerClient& b, std::string& text, std::string_view needle, std::chrono::milliseconds limit = 15000ms,
                         std::vector<wire::Envelope>* others = nullptr) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (text.find(needle) == std::string::npos) {
    auto f = b.read_frame(end);
    if (!f) return false;
    if (auto o = output_of(*f))
      text += o->data;
    else if (others)
      others->push_back(std::move(*f));
  }
  return true;
}

}  // namespace qel::daemon::testing
