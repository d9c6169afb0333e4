// A download through another node's web front waits for its reader: B serves a 32 MiB
// file, a client of A's front asks for it by B's label across the link, reads the first
// 4 KiB, pauses past every bound on the way (B's send bound, A's write bound to the
// proxy) and reads on. It gets every byte, and A holds a bounded amount meanwhile. A
// reader that goes away instead frees B of serving it.
//
// Makes the namespaces with ip(8) and removes them at the end; skipped without the
// rights to.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "client/pipe_names.hpp"
#include "client/serve_host.hpp"
#include "crypto/hashing.hpp"
#include "e2e/mesh/netns/machines_netns.hpp"
#include "e2e/mesh/netns/netns_clients.hpp"
#include "support/files.hpp"
#include "support/loopback_http.hpp"
#include "support/reap.hpp"

namespace paused_download_test {

using namespace std::chrono_literals;
using qel::e2e::eventually;
namespace fs = std::filesystem;

// Longer than B's 10 s send bound and A's 15 s write bound, shorter than the 30 s the
// front gives a client that takes nothing.
constexpr auto kPause = 20s;

// A client of A's front, in A's namespace.
using Reader = qel::e2e::NetnsReader;

std::uint64_t rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
  return 0;
}

class PausedDownloadNetns : public qel::e2e::TwoMachinesNetns {
 protected:
  void SetUp() override {
    TwoMachinesNetns::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    a_.lan_discovery = b_.lan_discovery = true;
    a_.label = "nodea";
    b_.label = "nodeb";
    // A's front is found through its seed socket, linked as its broker's is.
    fs::create_symlink(a_.run / "qel-core" / a_.seed_name(), run_ / "qel-core" / a_.seed_name());
  }

  // The pid of A's daemon, which carries A's home; 0 when none.
  pid_t a_daemon() const {
    for (pid_t pid : qel::test::processes_with_env("QEL_HOME=" + a_.home.string())) {
      const std::string cmdline = qel::test::slurp("/proc/" + std::to_string(pid) + "/cmdline");
      // Elevated, it runs as `qel daemon run --detached`, its own unelevated respawn.
      for (const auto* run : {"node", "daemon"})
        if (cmdline.find(std::string(run) + std::string("\0run\0", 5)) != std::string::npos) return pid;
    }
    return 0;
  }

  // lab between A and B; B serves `size` random bytes as big.bin, and A's front answers
  // for it.
  void serve_big(std::size_t size = 32u << 20) {
    ASSERT_NO_FATAL_FAILURE(create_lab());
    ASSERT_NO_FATAL_FAILURE(start_b());
    ASSERT_TRUE(join_by_code(b_, a_).code == 0) << said();
    b_.id = node_id(b_);
    bytes_.assign(size, '\0');
    std::mt19937_64 rng(7);
    for (std::size_t i = 0; i + 8 <= bytes_.size(); i += 8) {
      const auto v = rng();
      std::memcpy(bytes_.data() + i, &v, 8);
    }
    const auto file = dir_.path() / "big.bin";
    std::ofstream(file, std::ios::binary) << bytes_;
    ASSERT_EQ(run(b_, {"serve", "add", file.string(), "--as", "big.bin"}).code, 0) << said();
    ASSERT_TRUE(eventually([&] {
      auto p = qel::client::servehost::query_docs_port(a_.seed_name());
      port_ = p ? *p : 0;
      return port_ != 0;
    }, 60s)) << said();
    // A's front reaches B once A holds B's label.
    std::string last;
    ASSERT_TRUE(eventually([&] {
      Reader probe(ns_.a, port_, "/nodeb/f/big.bin", "Range: bytes=0-0\r\n");
      (void)probe.read_some(SIZE_MAX);
      last = probe.got.substr(0, 300);
      return probe.got.rfind("HTTP/1.1 206", 0) == 0;
    }, 120s, 1s)) << last << said();
  }

  std::string bytes_;
  std::uint16_t port_ = 0;
};

TEST_F(PausedDownloadNetns, AReaderThatPausesPastEveryBoundOnTheWayGetsEveryByte) {
  ASSERT_NO_FATAL_FAILURE(serve_big());
  const pid_t a_pid = a_daemon();
  ASSERT_GT(a_pid, 0) << said();
  const auto before = rss_kib(a_pid);
  Reader reader(ns_.a, port_, "/nodeb/f/big.bin");
  ASSERT_TRUE(reader.read_some(4096)) << reader.got.substr(0, 300);
  ASSERT_EQ(reader.got.rfind("HTTP/1.1 200", 0), 0u) << reader.head();
  // The pause is what is under test.
  std::this_thread::sleep_for(kPause);
  const auto during = rss_kib(a_pid);
  (void)reader.read_some(SIZE_MAX);

  EXPECT_EQ(reader.body().size(), bytes_.size()) << reader.head() << said();
  EXPECT_EQ(qel::crypto::hashing::sha256_hex(reader.body()), qel::crypto::hashing::sha256_hex(bytes_));
  RecordProperty("proxying_daemon_growth_kib", std::to_string(during - std::min(before, during)));
  EXPECT_LT(during, before + (12u << 10)) << "KiB held by A while its reader paused";
  EXPECT_TRUE(eventually([&] { return has(b_.log(), "outcome=sent status=200 bytes=33554432"); }, 30s)) << said();
  EXPECT_FALSE(has(a_.log(), "CONN_WRITE_POISONED")) << said();
}

// A reader that takes B's file through A's front steadily but slowly keeps it to the end:
// nothing on the way counts a wait for room as the reader taking nothing. The file is
// larger than what A's send buffer to the reader holds, so a reply cut short shows.
TEST_F(PausedDownloadNetns, AReaderThatTakesBytesSlowlyButSteadilyGetsEveryByte) {
  constexpr std::size_t kPace = std::size_t(16) << 10;  // bytes a second
  ASSERT_NO_FATAL_FAILURE(serve_big(std::size_t(3) << 20));
  Reader reader(ns_.a, port_, "/nodeb/f/big.bin");
  EXPECT_TRUE(reader.read_paced(kPace)) << "a read waited past its bound after " << reader.got.size() << " bytes";
  ASSERT_EQ(reader.got.rfind("HTTP/1.1 200", 0), 0u) << reader.head();
  EXPECT_EQ(reader.body().size(), bytes_.size()) << said();
  EXPECT_EQ(qel::crypto::hashing::sha256_hex(reader.body()), qel::crypto::hashing::sha256_hex(bytes_));
  EXPECT_FALSE(has(a_.log(), "CONN_WRITE_POISONED")) << said();
}

// Whether B's log says its serving of a web stream has ended: the sent line of a whole
// answer, or the outcome line of one cut short.
bool served_to_an_end(const std::string& log) {
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);)
    if (line.find("outcome=sent status=200") != std::string::npos ||
        (line.find("family=Web ") != std::string::npos && line.find("event=worker-outcome") != std::string::npos))
      return true;
  return false;
}

// The owner waits for a reader only while there is one: once a reader goes away part
// way, B's serving of it ends as a failed send, neither told as sent nor left to its
// broker's write bound.
TEST_F(PausedDownloadNetns, AReaderThatGoesAwayPartWayFreesTheOwner) {
  ASSERT_NO_FATAL_FAILURE(serve_big());
  ASSERT_FALSE(served_to_an_end(b_.log()));
  {
    Reader reader(ns_.a, port_, "/nodeb/f/big.bin");
    ASSERT_TRUE(reader.read_some(64 << 10)) << reader.got.substr(0, 300);
    ASSERT_EQ(reader.got.rfind("HTTP/1.1 200", 0), 0u) << reader.head();
  }
  ASSERT_TRUE(eventually([&] { return served_to_an_end(b_.log()); }, 120s)) << said();
  EXPECT_FALSE(has(b_.log(), "outcome=sent status=200")) << said();
  EXPECT_FALSE(has(b_.log(), "CONN_WRITE_POISONED")) << said();
}


}  // namespace paused_download_test
