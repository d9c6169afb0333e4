// OpenSSL lives in a module that qel carries inside itself (libqel_ossl.so), keeps as a
// file in qel-modules/ beside itself and opens at the first call needing it. What each
// run opened is read from the dynamic loader's own record (LD_DEBUG=files, one file per
// process), what a running daemon holds from its /proc/<pid>/maps.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "daemon/node/brain_proc.hpp"
#include "e2e/e2e_home.hpp"
#include "live/link.hpp"
#include "platform/clock.hpp"
#include "proto/identity.hpp"
#include "proto/totp.hpp"
#include "store/perch/perch.hpp"
#include "store/trust/roster.hpp"
#include "store/trust/subnet.hpp"

// Named, as the e2e files are compiled in batches.
namespace openssl_module {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using qel::e2e::Ran;
using qel::e2e::slurp;

constexpr const char* kModule = "libqel_ossl.so";

// Whether a digest folder under `dir` holds the module's file.
bool placed_in(const fs::path& dir) {
  std::error_code ec;
  for (const auto& d : fs::directory_iterator(dir, ec))
    if (fs::is_regular_file(d.path() / "libqel_ossl.so")) return true;
  return false;
}

class OpensslModule : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(t_.made());
    t_.export_env(t_.env(), qel::e2e::session_vars());
    fs::create_directories(t_.root / "ld");
  }
  void TearDown() override { t_.sweep(); }

  // qel (or `program`) with the loader's record of every process it starts written under
  // ld/<tag>.<pid>.
  Ran qel(const std::string& tag, std::vector<std::string> args, const std::string& input = "",
          const fs::path& program = QEL_BINARY) const {
    auto o = qel::e2e::qel_options(std::move(args), t_.env(), qel::e2e::session_vars());
    o.program = program.string();
    qel::e2e::record_loading(o, t_.root / "ld", tag);
    o.env["NO_COLOR"] = "1";
    Ran r = qel::e2e::run_child(o, {.input = input, .out = true}, 60s);
    if (!r.trouble.empty()) ADD_FAILURE() << r.trouble;
    return r;
  }

  std::string loader_record(const std::string& tag) const { return qel::e2e::loader_record(t_.root / "ld", tag); }

  // The loader wrote a record of the run (so that its silence about the module means
  // something), and no process of it opened libcrypto or the module.
  ::testing::AssertionResult leaves_it_unloaded(const std::string& tag) const {
    bool any = false;
    for (const auto& e : fs::directory_iterator(t_.root / "ld")) {
      if (!e.path().filename().string().starts_with(tag + ".")) continue;
      const std::string rec = slurp(e.path());
      any = any || rec.find("file=libc.so.6") != std::string::npos;
      for (const char* opened : {kModule, "libcrypto"})
        if (rec.find(opened) != std::string::npos)
          return ::testing::AssertionFailure() << tag << " loaded " << opened << ":\n" << rec;
    }
    if (!any) return ::testing::AssertionFailure() << tag << ": the loader wrote no record";
    return ::testing::AssertionSuccess();
  }

  void make_perch(const std::string& id, bool ready) const {
    auto dir = qel::store::perch::endpoint_dir(id);
    fs::create_directories(dir);
    std::ofstream(dir / "info.json") << "{\"id\":\"" << id << "\",\"status\":\"online\",\"pid\":" << ::getpid() << "}";
    if (ready) std::ofstream(dir / "ready");
  }

  qel::store::Seed write_subnet() const { return qel::e2e::write_subnet(t_.home); }

  qel::e2e::TempHome t_{"qel-ossl"};
};

TEST_F(OpensslModule, VersionAndLocalSendsWithoutADaemonLeaveItUnloaded) {
  make_perch("parked", false);
  make_perch("agent", true);

  auto version = qel("version", {"--version"});
  EXPECT_EQ(version.code, 0) << version.err;
  EXPECT_TRUE(version.out.starts_with("qel ")) << version.out;
  EXPECT_TRUE(leaves_it_unloaded("version"));

  auto spooled = qel("spooled", {"send", "parked", "--from", "ops:alice"}, "hello\n");
  EXPECT_EQ(spooled.code, 0) << spooled.err;
  EXPECT_NE(spooled.err.find("QUEUED:parked"), std::string::npos) << spooled.err;
  EXPECT_TRUE(leaves_it_unloaded("spooled"));

  auto l = qel::live::bind_perch_listener("agent", 20000);
  ASSERT_TRUE(l) << l.error();
  std::optional<qel::live::Frame> got;
  std::thread listener([&] { got = qel::live::serve_perch(*l); });
  auto live = qel("live", {"send", "agent", "--from", "ops:bob"}, "ping");
  listener.join();
  EXPECT_EQ(live.code, 0) << live.err;
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->body.ends_with(">ping</EVENT>")) << got->body;
  EXPECT_TRUE(leaves_it_unloaded("live"));

  auto list = qel("list", {"endpoint", "list"});
  EXPECT_EQ(list.code, 0) << list.err;
  EXPECT_TRUE(leaves_it_unloaded("list"));
}

// A daemon and its brain, idle after their start, standalone, with a subnet, and with a
// peer in the roster that never answers (its key and address are parsed, its dial is
// tried); and a send that the daemon spools.
TEST_F(OpensslModule, IdleDaemonAndItsSpooledSendLeaveItUnloaded) {
  enum class Home { Standalone, Subnet, Peer };
  for (Home home : {Home::Standalone, Home::Subnet, Home::Peer}) {
    const std::string n = home == Home::Standalone ? "-alone" : home == Home::Subnet ? "-subnet" : "-peer";
    SCOPED_TRACE(n);
    if (home == Home::Subnet) write_subnet();
    if (home == Home::Peer) {
      const std::string id =
          qel::proto::identity::to_hex(qel::proto::identity::generate_keypair().public_key().bytes());
      nlohmann::ordered_json addr = {{"id", id}, {"addrs", {{{"Ip", "127.0.0.1:9"}}}}};
      qel::store::RosterStore roster;
      roster.members.push_back({id, "lab", "peer", "m-peer", qel::proto::json::JsonValue(addr), "100", 1});
      ASSERT_TRUE(qel::store::roster::save_at(t_.home / "identity" / "roster.json", roster));
    }
    fs::remove(qel::daemon::brain::ready_path());
    auto start = qel("start" + n, {"node", "start"});
    ASSERT_EQ(start.code, 0) << start.err;
    const fs::path log = t_.home / "logs" / "daemon.stderr.log";
    ASSERT_TRUE(qel::e2e::eventually([] { return fs::exists(qel::daemon::brain::ready_path()); }, 20s)) << slurp(log);
    if (home == Home::Peer) {
      ASSERT_TRUE(qel::e2e::eventually([&] { return slurp(log).find("PUMP_DIAL_SUBMIT:") != std::string::npos; }, 20s))
          << slurp(log);
    }
    qel::e2e::harness_adapter(t_, "sh", "exec /bin/sh -i\n", true);
    auto create = qel("create" + n, {"endpoint", "create", "parked" + n});
    ASSERT_EQ(create.code, 0) << create.err;
    auto send = qel("send" + n, {"send", "parked" + n, "--from", "ops:alice"}, "hello\n");
    EXPECT_EQ(send.code, 0) << send.err;
    EXPECT_NE(send.err.find("QUEUED:parked" + n), std::string::npos) << send.err;
    EXPECT_TRUE(leaves_it_unloaded("send" + n));

    auto pids = t_.processes();
    ASSERT_GE(pids.size(), 2u) << "the daemon and its brain";
    for (pid_t p : pids) {
      const std::string maps = slurp("/proc/" + std::to_string(p) + "/maps");
      EXPECT_EQ(maps.find(kModule), std::string::npos) << slurp("/proc/" + std::to_string(p) + "/cmdline");
    }
    EXPECT_TRUE(leaves_it_unloaded("start" + n));
    auto stop = qel("stop" + n, {"node", "stop", "--force"});
    EXPECT_EQ(stop.code, 0) << stop.err;
    t_.sweep();
  }
}

// The six-digit code is HMAC-SHA-1, which only the module computes.
TEST_F(OpensslModule, OneTimeCodeIsComputedThroughIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "the subnet trust commands run elevated";
  const auto seed = write_subnet();
  auto r = qel("code", {"--json", "subnet", "show-code", "lab"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto j = nlohmann::json::parse(r.out);
  EXPECT_TRUE(
      qel::proto::totp::code_in_window(seed, j["code"].get<std::string>(), qel::platform::clock::now_ms() / 1000))
      << r.out;
  const std::string rec = loader_record("code");
  // Loaded through the descriptor of the file placed beside the executable.
  EXPECT_NE(rec.find("file=/proc/self/fd/"), std::string::npos) << rec;
  EXPECT_TRUE(openssl_module::placed_in(fs::path(QEL_BINARY).parent_path() / "qel-modules"));
}

// A copy of qel alone in a directory, or beside a stale or broken file of the module's
// name (an older install), computes the code with the module it carries, which it keeps
// in qel-modules/ beside itself, and never opens that file; --version opens nothing.
TEST_F(OpensslModule, StaleOrBrokenFileBesideItIsIgnored) {
  if (::geteuid() != 0) GTEST_SKIP() << "the subnet trust commands run elevated";
  const auto seed = write_subnet();
  const fs::path built = fs::path(QEL_BINARY).parent_path() / "modules";
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> lay;
  };
  const std::vector<Case> cases = {
      {"absent", [](const fs::path&) {}},
      {"not a library", [](const fs::path& at) { std::ofstream(at) << "not an ELF file\n"; }},
      {"another module", [&](const fs::path& at) { fs::copy_file(built / "libqel_http.so", at); }},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tag = "c" + std::to_string(i);
    const fs::path bin = t_.root / ("bin" + std::to_string(i++));
    fs::create_directories(bin);
    fs::copy_file(QEL_BINARY, bin / "qel");
    ::chmod((bin / "qel").c_str(), 0755);
    c.lay(bin / kModule);

    auto version = qel(tag + "-v", {"--version"}, "", bin / "qel");
    EXPECT_EQ(version.code, 0) << version.err;
    EXPECT_TRUE(version.out.starts_with("qel ")) << version.out;
    EXPECT_TRUE(leaves_it_unloaded(tag + "-v"));

    auto code = qel(tag, {"--json", "subnet", "show-code", "lab"}, "", bin / "qel");
    ASSERT_EQ(code.code, 0) << code.err;
    auto j = nlohmann::json::parse(code.out);
    EXPECT_TRUE(
        qel::proto::totp::code_in_window(seed, j["code"].get<std::string>(), qel::platform::clock::now_ms() / 1000))
        << code.out;
    const std::string rec = loader_record(tag);
    EXPECT_NE(rec.find("file=/proc/self/fd/"), std::string::npos) << rec;
    EXPECT_TRUE(openssl_module::placed_in(bin / "qel-modules"));
    EXPECT_EQ(rec.find((bin / kModule).string()), std::string::npos) << rec;
  }
}

}  // namespace openssl_module
