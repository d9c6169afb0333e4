// A temporary state home with this node's broker (session and input requests), drive
// and tunnel pipes served in-process, and helpers to register shell adapters and
// create shell instances for an owner.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "daemon/broker/broker.hpp"
#include "daemon/shellhost/drive_hub.hpp"
#include "daemon/broker/input_requests.hpp"
#include "client/ipc.hpp"
#include "daemon/broker/op_ledger.hpp"
#include "client/pipe_names.hpp"
#include "daemon/sessions/register_session_handlers.hpp"
#include "daemon/sessions/sessions.hpp"
#include "daemon/shellhost/tunnel_hub.hpp"
#include "platform/fs/fs.hpp"
#include "platform/proc/proc.hpp"
#include "runtime/manifest/record_toml.hpp"
#include "store/perch/info_json.hpp"
#include "store/perch/perch.hpp"
#include "store/perch/shell_records.hpp"
#include "support/env.hpp"
#include "support/reap.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"
#include "term/pty.hpp"

namespace qel::daemon::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The repository's own adapters directory.
inline fs::path repo_adapters_dir() {
  return fs::path(QEL_TEST_FIXTURES).parent_path().parent_path().parent_path() / "adapters";
}

inline bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
  return qel::test::wait_until(cond, limit, 20ms);
}

inline bool pid_gone(std::uint32_t pid) { return !platform::proc::can_open(pid); }

class ShellHomeTest : public ::testing::Test {
 protected:
  // Brings the pipes up only for tests that ask for them.
  void SetUp() override {
    tmp_.emplace("qel-shell");
    ASSERT_TRUE(tmp_->made());
    dir_ = tmp_->path();
    home_ = qel::test::make_daemon_home(dir_, env_);
    platform::ignore_sigpipe();
    vunery_ = store::perch::vunery_dir();
    fs::create_directories(vunery_);
  }

  void TearDown() override {
    if (broker_) {
      auto& comp = sessionhost::sessions(*broker_);
      {
        std::lock_guard g(comp.table->mu);
        for (auto& [id, row] : comp.table->rows) term::pty::kill_child(*row.pty);
      }
      wait_for(
          [&] {
            std::lock_guard g(comp.table->mu);
            return comp.table->rows.empty();
          },
          5s);
      broker_->shutdown();
    }
    if (accept_.joinable()) accept_.join();
    if (drive_listener_) drive_listener_->shutdown();
    if (drive_thread_.joinable()) drive_thread_.join();
    if (tunnel_listener_) tunnel_listener_->shutdown();
    if (tunnel_thread_.joinable()) tunnel_thread_.join();
    // A hosted shell's `qel api ...` may have started a daemon of its own in this home.
    qel::test::stop_daemons_of_home(QEL_BINARY, home_);
    tmp_.reset();
  }

  void start_broker() {
    auto b = Broker::make(client::broker_socket_name());
    ASSERT_TRUE(b) << b.error().text;
    broker_ = *b;
    ASSERT_TRUE(broker::install_op_ledger(*broker_, home_ / "daemon-effects.log"));
    sessionhost::register_session_handlers(*broker_);
    broker::register_input_handlers(*broker_);
    accept_ = std::thread([b = broker_] { (void)b->accept_loop(b); });
  }

  void start_drive() {
    auto l = client::ipc::bind_local_listener(client::drive_socket_name());
    ASSERT_TRUE(l) << l.error().text;
    drive_listener_.emplace(std::move(*l));
    drive_thread_ = std::thread([this] { drivehub::accept_loop(*drive_listener_, drive_hub_); });
  }

  void start_tunnel(bool with_net = true) {
    auto l = client::ipc::bind_local_listener(client::tunnel_socket_name());
    ASSERT_TRUE(l) << l.error().text;
    tunnel_listener_.emplace(std::move(*l));
    std::shared_ptr<tunnelhub::TunnelNet> net;
    if (with_net) net = std::make_shared<tunnelhub::LocalLoopbackStreams>(std::chrono::milliseconds(500));
    tunnel_thread_ = std::thread([this, net] { tunnelhub::accept_loop(*tunnel_listener_, tunnel_hub_, net); });
  }

  // Registers an adapter as a pointer to `source` (a directory holding manifest.toml).
  void register_adapter(const std::string& name, const fs::path& source, bool shell = true, bool active = true) {
    runtime::registry::AdapterRecord rec;
    rec.name = name;
    rec.kind = shell ? runtime::manifest::AdapterKind::Shell : runtime::manifest::AdapterKind::Harness;
    rec.mode = runtime::registry::RecordMode::Pointer;
    rec.source_dir = source.string();
    rec.registered_at_ms = 1;
    rec.active = active;
    auto text = runtime::manifest_doc::write_adapter_record(rec);
    ASSERT_TRUE(text);
    auto dir = store::perch::adapters_dir() / name;
    fs::create_directories(dir);
    ASSERT_TRUE(platform::fs::write_file(dir / "record.toml", *text));
  }

  // Writes a manifest into a fresh source directory and registers it.
  fs::path register_manifest(const std::string& name, const std::string& manifest, bool shell = true) {
    auto src = dir_ / "src" / name;
    fs::create_directories(src);
    EXPECT_TRUE(platform::fs::write_file(src / "manifest.toml", manifest));
    register_adapter(name, src, shell);
    return src;
  }

  static std::string shell_manifest(const std::string& name, const std::string& shell_body) {
    return "[adapter]\nname = \"" + name +
           "\"\nkind = \"shell\"\nversion = \"1.0\"\nmin_qel_core_version = \"0.1\"\n[shell]\n" + shell_body;
  }

  fs::path make_owner(const std::string& owner) {
    auto dir = vunery_ / owner;
    fs::create_directories(dir);
    auto rec = store::InfoJson::make(owner, "2026-01-01T00:00:00Z", 1, "", "live_agent");
    EXPECT_TRUE(store::info_json::write(dir, rec));
    return dir;
  }

  std::string make_shell(const std::string& owner, const std::string& adapter,
                         std::optional<std::string> alias = std::nullopt) {
    auto r = store::shellinfo::create_shell(vunery_, owner, adapter, std::move(alias));
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    return r ? *r : "";
  }

  fs::path shell_dir(const std::string& owner, const std::string& id) {
    return store::perch::shell_dir(vunery_, owner, id);
  }

  std::optional<qel::test::TempDir> tmp_;
  qel::test::EnvGuard env_;
  fs::path dir_, home_, vunery_;
  std::shared_ptr<Broker> broker_;
  std::thread accept_;
  std::shared_ptr<drivehub::DriveHub> drive_hub_ = std::make_shared<drivehub::DriveHub>();
  std::optional<platform::LocalListener> drive_listener_;
  std::thread drive_thread_;
  std::shared_ptr<tunnelhub::TunnelHub> tunnel_hub_ = std::make_shared<tunnelhub::TunnelHub>();
  std::optional<platform::LocalListener> tunnel_listener_;
  std::thread tunnel_thread_;
};

}  // namespace qel::daemon::testing
