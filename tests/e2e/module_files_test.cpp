// The modules qel opens on first use (QUIC, OpenSSL, the docs server's HTTP) travel
// inside the executable, which keeps them as files in qel-modules/<digest>/ beside
// itself and opens them from there: a copy of qel alone in a directory has all of
// them, files of those names beside it are never looked at, memory files play no part,
// and where qel-modules/ cannot be written the state home's modules/ serves.
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/brain_requests.hpp"
#include "client/daemon_control.hpp"
#include "client/pipe_names.hpp"
#include "client/serve_host.hpp"
#include "crypto/hashing.hpp"
#include "e2e/e2e_home.hpp"
#include "platform/clock.hpp"
#include "proto/totp.hpp"
#include "store/trust/subnet.hpp"
#include "support/regex.hpp"

// Named, as the e2e files are compiled in batches.
namespace module_files {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using qel::e2e::eventually;
using qel::e2e::Ran;
using qel::e2e::slurp;

const fs::path kBuilt = fs::path(QEL_BINARY).parent_path() / "modules";

// Files named as the modules, each with another module's bytes or with none of a
// library: what an older install or an update that replaced only qel leaves beside it.
void lay_stale_modules(const fs::path& dir, bool elf) {
  const std::vector<std::pair<const char*, const char*>> swapped = {
      {"libqel_quic.so", "libqel_http.so"}, {"libqel_ossl.so", "libqel_quic.so"}, {"libqel_http.so", "libqel_ossl.so"}};
  for (const auto& [name, from] : swapped) {
    if (elf)
      fs::copy_file(kBuilt / from, dir / name);
    else
      std::ofstream(dir / name) << "not an ELF file\n";
  }
}

// memfd_create refused with EACCES for the calling thread and what it starts, as a
// system that keeps memory files from holding code refuses them.
bool refuse_memfd_in_this_thread() {
  static sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_memfd_create, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EACCES & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  static sock_fprog prog = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

// The first line of an HTTP answer from 127.0.0.1:port to GET /.
std::string get_status_line(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "socket failed";
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string req = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    (void)!::write(fd, req.data(), req.size());
    char buf[512];
    ssize_t n;
    while (got.find("\r\n") == std::string::npos && (n = ::read(fd, buf, sizeof buf)) > 0) got.append(buf, n);
  }
  ::close(fd);
  return got.substr(0, got.find("\r\n"));
}

class ModuleFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(t_.made());
    t_.export_env(env(), removed());
    fs::create_directories(t_.root / "ld");
  }
  void TearDown() override {
    t_.sweep();
    qel::e2e::kill_and_reap(daemon_);
  }

  std::map<std::string, std::string> env() const {
    auto e = t_.env();
    e["QEL_TEST_EPHEMERAL_ADVISORY_PORTS"] = "1";
    e["COMPUTERNAME"] = "Box";
    e["NO_COLOR"] = "1";
    return e;
  }
  static std::vector<std::string> removed() {
    return {"VUN_SESSION_ID", "QEL_AGENT_ID", "QEL_ENDPOINT_ID", "QEL_API_TOKEN", "QEL_DOCS_PORT"};
  }

  // A copy of qel alone in a directory of its own.
  fs::path lone_copy(const std::string& dir) const {
    const fs::path bin = t_.root / dir;
    fs::create_directories(bin);
    fs::copy_file(QEL_BINARY, bin / "qel");
    ::chmod((bin / "qel").c_str(), 0755);
    return bin / "qel";
  }

  // `program` with the loader's record of each process it starts under ld/<tag>.<pid>.
  Ran qel(const fs::path& program, const std::string& tag, std::vector<std::string> args,
          const std::map<std::string, std::string>& extra = {}) const {
    auto o = qel::e2e::qel_options(std::move(args), env(), removed());
    o.program = program.string();
    qel::e2e::record_loading(o, t_.root / "ld", tag);
    for (const auto& [k, v] : extra) o.env[k] = v;
    Ran r = qel::e2e::run_child(o, {.out = true}, 60s);
    if (!r.trouble.empty()) ADD_FAILURE() << r.trouble;
    return r;
  }

  std::string loader_record(const std::string& tag) const { return qel::e2e::loader_record(t_.root / "ld", tag); }

  qel::store::Seed write_subnet() const { return qel::e2e::write_subnet(t_.home); }

  // The six-digit code, which only OpenSSL's code computes, is the right one.
  ::testing::AssertionResult code_is_right(const Ran& r, const qel::store::Seed& seed) const {
    if (r.code != 0) return ::testing::AssertionFailure() << "exit " << r.code << ": " << r.err;
    auto j = nlohmann::json::parse(r.out, nullptr, false);
    if (!j.is_object() || !j["code"].is_string()) return ::testing::AssertionFailure() << r.out;
    if (!qel::proto::totp::code_in_window(seed, j["code"].get<std::string>(), qel::platform::clock::now_ms() / 1000))
      return ::testing::AssertionFailure() << "a wrong code: " << r.out;
    return ::testing::AssertionSuccess();
  }

  std::string processes_maps() const {
    std::string all;
    for (pid_t p : t_.processes()) all += slurp("/proc/" + std::to_string(p) + "/maps");
    return all;
  }

  qel::e2e::TempHome t_{"qel-modfile"};
  std::optional<qel::platform::ChildProcess> daemon_;
};

// A daemon run from a copy of qel alone, or from one beside stale module files, brings
// up its network (QUIC) and serves its docs (HTTP), both from the files it keeps.
TEST_F(ModuleFiles, ALoneCopyBringsUpItsNetworkAndDocsServer) {
  enum class Beside { Nothing, OtherModules, NoLibraries };
  struct Case {
    const char* name;
    Beside beside;
  };
  int i = 0;
  for (const Case& c : {Case{"alone", Beside::Nothing}, Case{"beside other modules' files", Beside::OtherModules},
                        Case{"beside files that are no library", Beside::NoLibraries}}) {
    SCOPED_TRACE(c.name);
    const fs::path exe = lone_copy("bin" + std::to_string(i++));
    if (c.beside != Beside::Nothing) lay_stale_modules(exe.parent_path(), c.beside == Beside::OtherModules);

    auto o = qel::e2e::qel_options({"node", "run"}, env(), removed());
    o.program = exe.string();
    o.null_stdio = true;
    o.new_process_group = true;
    auto child = qel::platform::spawn(o);
    ASSERT_TRUE(child) << child.error().text;
    daemon_.emplace(std::move(*child));
    auto log = [&] { return slurp(t_.home / "logs" / "daemon.stderr.log"); };

    EXPECT_TRUE(eventually(qel::e2e::daemon_network_up, 30s)) << log();
    EXPECT_EQ(log().find("NET_BIND_FAIL"), std::string::npos) << log();

    // The docs server comes up after the network, on the seed socket's thread.
    auto docs_port = [] { return qel::client::servehost::query_docs_port(qel::client::seed_socket_name()); };
    EXPECT_TRUE(eventually([&] {
      auto p = docs_port();
      return p && *p != 0;
    }, 30s)) << log();
    auto port = docs_port();
    ASSERT_TRUE(port) << port.error().text << "\n" << log();
    ASSERT_NE(*port, 0) << log();
    EXPECT_TRUE(get_status_line(*port).starts_with("HTTP/1.1 302")) << log();
    EXPECT_EQ(log().find("DOCS_SERVER_BIND_FAIL"), std::string::npos) << log();

    const std::string maps = processes_maps();
    const std::string kept = (exe.parent_path() / "qel-modules").string() + "/";
    for (const char* m : {"libqel_quic.so", "libqel_http.so"})
      EXPECT_TRUE(qel::test::contains_match(maps, kept + "[0-9a-f]{16}/" + m)) << m << "\n" << maps;
    EXPECT_EQ(maps.find("/memfd:"), std::string::npos) << maps;
    EXPECT_EQ(maps.find(exe.parent_path().string() + "/lib"), std::string::npos) << maps;

    auto stop = qel(exe, "stop", {"node", "stop", "--force"});
    EXPECT_EQ(stop.code, 0) << stop.err;
    qel::e2e::kill_and_reap(daemon_);
    t_.sweep();
  }
}

// With memory files refused (as where they may not hold code), the OpenSSL module opens
// from qel-modules/ beside qel, else from the state home's modules/; where neither can
// be written, the first call that needs it ends the process with one line saying why.
TEST_F(ModuleFiles, WithoutMemoryFilesTheModulesOpenFromFiles) {
  if (::geteuid() != 0) GTEST_SKIP() << "the subnet trust commands run elevated";
  const auto seed = write_subnet();
  const fs::path exe = lone_copy("bin");
  const fs::path beside = exe.parent_path() / "qel-modules", home = t_.home / "modules";

  struct Case {
    const char* name;
    std::vector<fs::path> in_the_way;
    std::optional<fs::path> opened_under;  // none: refused
  };
  for (const Case& c : {Case{"beside qel", {}, beside}, Case{"beside refused", {beside}, home},
                        Case{"both refused", {beside, home}, std::nullopt}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(beside);
    fs::remove_all(home);
    for (const auto& p : c.in_the_way) std::ofstream(p) << "a file in the way\n";
    const std::string tag = std::string(c.opened_under ? "opened-" : "refused-") + std::to_string(c.in_the_way.size());
    std::optional<Ran> version, code;
    std::thread confined([&] {
      if (!refuse_memfd_in_this_thread()) return;
      version = qel(exe, tag + "-v", {"--version"});
      code = qel(exe, tag, {"--json", "subnet", "show-code", "lab"});
    });
    confined.join();
    ASSERT_TRUE(version && code) << "no seccomp filter could be installed";
    EXPECT_EQ(version->code, 0) << version->err;
    EXPECT_TRUE(version->out.starts_with("qel ")) << version->out;

    if (c.opened_under) {
      EXPECT_TRUE(code_is_right(*code, seed));
      // The loader is handed the descriptor the bytes were checked through, placed here.
      const std::string rec = loader_record(tag);
      EXPECT_TRUE(qel::test::contains_match(rec, "file=/proc/self/fd/[0-9]+ ")) << rec;
      bool placed = false;
      for (const auto& d : fs::directory_iterator(*c.opened_under))
        placed = placed || fs::is_regular_file(d.path() / "libqel_ossl.so");
      EXPECT_TRUE(placed) << c.opened_under->string();
    } else {
      EXPECT_NE(code->code, 0);
      const std::string head = "OSSL_MODULE_FAIL: the OpenSSL module could not be loaded: " + beside.string() + "/";
      const auto at = code->err.find(head);
      ASSERT_NE(at, std::string::npos) << code->err;
      const auto end = code->err.find('\n', at);
      ASSERT_NE(end, std::string::npos) << code->err;
      EXPECT_NE(code->err.substr(at, end - at).find("; " + home.string() + "/"), std::string::npos) << code->err;
      EXPECT_EQ(code->err.find("OSSL_MODULE_FAIL", end), std::string::npos) << "one line: " << code->err;
    }
  }
}

// The group watcher runs only with the bytes qel carries: a program of the same size
// put in its place is never run and is written again, with a line, and the folders
// that others were let write are made private again.
TEST_F(ModuleFiles, TheGroupWatcherRunsOnlyWithItsOwnBytes) {
  const fs::path exe = lone_copy("bin");
  const std::string watcher = slurp(fs::path(QEL_BINARY).parent_path() / "qel-group-watch");
  ASSERT_FALSE(watcher.empty()) << "qel-group-watch not built";
  const std::string digest = qel::crypto::hashing::sha256_hex(watcher).substr(0, 16);
  const fs::path store = exe.parent_path() / "qel-modules", folder = store / digest;
  const fs::path kept = folder / "qel-group-watch";
  const fs::path marker = t_.root / "the-planted-program-ran";
  // A shell script of the watcher's size, as another user could have put there.
  std::string planted = "#!/bin/sh\necho ran > '" + marker.string() + "'\nexit 0\n#";
  ASSERT_LT(planted.size(), watcher.size());
  planted += std::string(watcher.size() - planted.size() - 1, 'x') + "\n";
  ASSERT_EQ(planted.size(), watcher.size());
  fs::create_directories(folder);
  {
    std::ofstream(kept, std::ios::binary) << planted;
  }
  ASSERT_EQ(::chmod(kept.c_str(), 0755), 0);
  for (const fs::path& d : {store, folder}) ASSERT_EQ(::chmod(d.c_str(), 0777), 0);

  auto o = qel::e2e::qel_options({"node", "run"}, env(), removed());
  o.program = exe.string();
  o.null_stdio = true;
  o.new_process_group = true;
  auto child = qel::platform::spawn(o);
  ASSERT_TRUE(child) << child.error().text;
  daemon_.emplace(std::move(*child));
  auto log = [&] { return slurp(t_.home / "logs" / "daemon.stderr.log"); };
  // The watcher, once up, runs from the file qel checked.
  auto watching = [&] {
    for (pid_t p : t_.processes()) {
      std::error_code ec;
      if (fs::read_symlink("/proc/" + std::to_string(p) + "/exe", ec) == kept) return true;
    }
    return false;
  };
  EXPECT_TRUE(eventually(watching, 30s)) << log();
  EXPECT_FALSE(fs::exists(marker)) << "the planted program ran";
  EXPECT_TRUE(slurp(kept) == watcher) << "not written again";
  EXPECT_NE(log().find("CARRIED_FILE_REPAIRED: " + kept.string() + " does not hold the bytes its digest " + digest +
                       " names: written again from the executable's bytes"),
            std::string::npos)
      << log();
  for (const fs::path& d : {store, folder}) {
    struct stat st {};
    ASSERT_EQ(::stat(d.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u) << d;
    EXPECT_NE(log().find("CARRIED_DIR_REPAIRED: " + d.string() + " could be written by others: no one but its "
                         "owner can write it now (mode 0755)"),
              std::string::npos)
        << log();
  }
  auto stop = qel(exe, "stop", {"node", "stop", "--force"});
  EXPECT_EQ(stop.code, 0) << stop.err;
  qel::e2e::kill_and_reap(daemon_);
  EXPECT_FALSE(fs::exists(marker)) << "the planted program ran";
}

// A daemon that cannot have its QUIC module says why and runs without its network.
TEST_F(ModuleFiles, DaemonWithoutItsQuicModuleRunsNetless) {
  const fs::path exe = lone_copy("bin");
  std::ofstream(exe.parent_path() / "qel-modules") << "a file in the way\n";
  std::ofstream(t_.home / "modules") << "a file in the way\n";
  auto o = qel::e2e::qel_options({"node", "run"}, env(), removed());
  o.program = exe.string();
  o.null_stdio = true;
  o.new_process_group = true;
  auto child = qel::platform::spawn(o);
  ASSERT_TRUE(child) << child.error().text;
  daemon_.emplace(std::move(*child));
  auto log = [&] { return slurp(t_.home / "logs" / "daemon.stderr.log"); };
  const std::string want = "NET_BIND_FAIL: the QUIC module could not be loaded: " +
                           (exe.parent_path() / "qel-modules").string() + "/";
  EXPECT_TRUE(eventually([&] { return log().find(want) != std::string::npos; }, 30s)) << log();
  EXPECT_NE(log().find(" — broker runs net-less"), std::string::npos) << log();
  auto stop = qel(exe, "stop", {"node", "stop", "--force"});
  EXPECT_EQ(stop.code, 0) << stop.err;
  qel::e2e::kill_and_reap(daemon_);
}

}  // namespace module_files
