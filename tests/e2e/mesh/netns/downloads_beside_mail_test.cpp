// Downloads of a node's files never take its mail: three machines, B serving a 32 MiB
// file that 8 clients of A's front read at a steady 128 KiB/s while 50 more ask for it
// and read nothing. Meanwhile A's and C's messages to B are each sent and arrive once,
// C's own fetch of B's file is answered, every fetch past the bound is told that B is
// busy serving downloads, and B's threads and memory stay bounded.
//
// Makes the namespaces with ip(8) and removes them at the end; skipped without the
// rights to.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/serve_host.hpp"
#include "e2e/mesh/pair_nodes.hpp"
#include "e2e/mesh/netns/machines_netns.hpp"
#include "e2e/mesh/netns/netns_clients.hpp"
#include "support/files.hpp"
#include "support/reap.hpp"

namespace downloads_beside_mail_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qel::e2e::eventually;
namespace fs = std::filesystem;

constexpr std::size_t kSteady = 8;
constexpr std::size_t kStalled = 50;

// A client of A's front that takes 16 KiB every 125 ms (its pace is the behaviour under
// test) until it is stopped or the body ends; it keeps the head, counts the body.
class SteadyReader {
 public:
  SteadyReader(const std::string& netns, std::uint16_t port, const std::string& path)
      : reader_(netns, port, path), thread_([this] { read(); }) {}
  ~SteadyReader() {
    stop_ = true;
    ::shutdown(reader_.fd, SHUT_RDWR);
    thread_.join();
  }
  SteadyReader(const SteadyReader&) = delete;
  SteadyReader& operator=(const SteadyReader&) = delete;

  bool headed() const { return headed_.load(); }
  std::string head() const {
    std::lock_guard l(mu_);
    return head_;
  }
  std::uint64_t body_bytes() const { return body_.load(); }

 private:
  void read() {
    auto next = Clock::now();
    while (!stop_) {
      const auto want = reader_.got.size() + (16u << 10);
      const bool more = reader_.read_some(want);
      if (!headed_ && reader_.got.find("\r\n\r\n") != std::string::npos) {
        std::lock_guard l(mu_);
        head_ = reader_.head();
        headed_ = true;
      }
      if (headed_) {
        body_ = reader_.got.size() - head_.size() - 4 + counted_;
        // Only the count is kept, not the bytes.
        counted_ = body_;
        reader_.got = reader_.got.substr(0, head_.size() + 4);
      }
      if (!more) return;
      next += 125ms;
      std::this_thread::sleep_until(next);
    }
  }

  qel::e2e::NetnsReader reader_;
  mutable std::mutex mu_;
  std::string head_;
  std::atomic<bool> headed_{false};
  std::atomic<std::uint64_t> body_{0};
  std::uint64_t counted_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Threads and resident KiB of every process that carries one home.
struct Footprint {
  long threads = 0;
  long rss_kib = 0;
};
Footprint footprint(const fs::path& home) {
  Footprint f;
  for (pid_t pid : qel::test::processes_with_env("QEL_HOME=" + home.string())) {
    std::istringstream in(qel::test::slurp("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("Threads:", 0) == 0) f.threads += std::stol(line.substr(8));
      if (line.rfind("VmRSS:", 0) == 0) f.rss_kib += std::stol(line.substr(6));
    }
  }
  return f;
}

std::string status_line(const std::string& head) { return head.substr(0, head.find("\r\n")); }

class DownloadsBesideMailNetns : public qel::e2e::ThreeMachinesNetns {
 protected:
  void SetUp() override {
    ThreeMachinesNetns::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The fronts of A and C are found through their seed sockets, linked as their brokers' are.
    for (auto* n : {&a_, &c_}) fs::create_symlink(n->run / "qel-core" / n->seed_name(), run_ / "qel-core" / n->seed_name());
  }

  std::uint16_t front_of(const qel::e2e::MeshNode& n) {
    std::uint16_t port = 0;
    EXPECT_TRUE(eventually([&] {
      auto p = qel::client::servehost::query_docs_port(n.seed_name());
      port = p ? *p : 0;
      return port != 0;
    }, 60s)) << n.name << said_all();
    return port;
  }

  // Waits until `n`'s front reaches B's file.
  void reaches_b(const std::string& netns, std::uint16_t port) {
    std::string last;
    ASSERT_TRUE(eventually([&] {
      auto got = qel::e2e::netns_get(netns, port, path("big.bin"), 30s, "Range: bytes=0-0\r\n");
      last = got.head;
      return got.status == 206;
    }, 120s, 1s)) << last << said_all();
  }

  std::string path(const std::string& file) const { return "/" + b_.label + "/f/" + file; }

  // The three members; B serves big.bin (32 MiB) and small.bin (64 KiB) and has beta,
  // which A and C list.
  void three_and_files() {
    ASSERT_NO_FATAL_FAILURE(two_members());
    ASSERT_NO_FATAL_FAILURE(c_joins_by_code_of(a_, {&a_, &c_}));
    ASSERT_EQ(run(b_, {"endpoint", "create", "beta"}).code, 0) << said_all();
    for (auto [name, size] : {std::pair{"big.bin", 32u << 20}, std::pair{"small.bin", 64u << 10}}) {
      std::string bytes(size, '\0');
      std::mt19937_64 rng(size);
      for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
        const auto v = rng();
        std::memcpy(bytes.data() + i, &v, 8);
      }
      const auto file = dir_.path() / name;
      std::ofstream(file, std::ios::binary) << bytes;
      ASSERT_EQ(run(b_, {"serve", "add", file.string(), "--as", name}).code, 0) << said_all();
      if (std::string(name) == "small.bin") small_ = bytes;
    }
    ASSERT_TRUE(lists(a_, b_, "beta")) << said_all();
    ASSERT_TRUE(lists(c_, b_, "beta")) << said_all();
    a_front_ = front_of(a_);
    c_front_ = front_of(c_);
    ASSERT_NO_FATAL_FAILURE(reaches_b(ns_.a, a_front_));
    ASSERT_NO_FATAL_FAILURE(reaches_b(ns_.names[2], c_front_));
  }

  std::string small_;
  std::uint16_t a_front_ = 0, c_front_ = 0;
};

TEST_F(DownloadsBesideMailNetns, MessagesAreTakenAndAFetchAnsweredWhileDownloadsHoldTheOwner) {
  ASSERT_NO_FATAL_FAILURE(three_and_files());
  const auto idle = footprint(b_.home);

  std::vector<std::unique_ptr<SteadyReader>> steady;
  for (std::size_t i = 0; i < kSteady; ++i)
    steady.push_back(std::make_unique<SteadyReader>(ns_.a, a_front_, path("big.bin")));
  ASSERT_TRUE(eventually([&] {
    for (auto& r : steady)
      if (!r->headed() || r->body_bytes() == 0) return false;
    return true;
  }, 60s)) << said_all();
  for (auto& r : steady) ASSERT_EQ(status_line(r->head()), "HTTP/1.1 200 OK") << r->head();

  // Fifty more ask and read no further than the head.
  std::vector<std::unique_ptr<qel::e2e::NetnsReader>> stalled;
  for (std::size_t i = 0; i < kStalled; ++i)
    stalled.push_back(std::make_unique<qel::e2e::NetnsReader>(ns_.a, a_front_, path("big.bin")));
  std::map<std::string, int> statuses;
  for (auto& r : stalled) {
    while (r->got.find("\r\n\r\n") == std::string::npos && r->read_some(r->got.size() + 1)) {
    }
    const auto head = r->head();
    ++statuses[status_line(head)];
    if (head.rfind("HTTP/1.1 503", 0) == 0) {
      EXPECT_TRUE(has(head, "\r\nretry-after: ") || has(head, "\r\nRetry-After: ")) << head;
      (void)r->read_some(SIZE_MAX);
      EXPECT_TRUE(has(r->body(), "busy serving downloads")) << r->got;
      EXPECT_FALSE(has(r->body(), "cross-node serving")) << r->got;
    }
  }
  std::string seen;
  for (auto& [line, n] : statuses) seen += line + " x" + std::to_string(n) + "; ";
  for (auto& [line, n] : statuses)
    EXPECT_TRUE(line == "HTTP/1.1 200 OK" || line == "HTTP/1.1 503 Service Unavailable") << seen << said_all();

  // A's and C's sends to beta, while all of that holds.
  const std::string beta = "beta@" + b_.id.substr(0, 12);
  std::vector<std::string> texts;
  std::string took;
  for (int i = 0; i < 3; ++i)
    for (auto* from : {&a_, &c_}) {
      const std::string text = "while downloading " + from->name + std::to_string(i);
      const auto began = Clock::now();
      auto sent = run(*from, {"send", beta}, text + "\n");
      took += from->name + " " +
              std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count()) +
              " ms; ";
      EXPECT_EQ(sent.code, 0) << from->name << ": " << sent.out << sent.err << said_all();
      EXPECT_TRUE(has(sent.out + sent.err, "SENT(WAN):")) << from->name << ": " << sent.out << sent.err;
      texts.push_back(text);
    }
  RecordProperty("send_ms", took);
  std::cout << "sends to B beside the downloads: " << took << "\nfetches past the steady ones: " << seen << "\n";

  // C's own fetch of B's file.
  auto own = qel::e2e::netns_get(ns_.names[2], c_front_, path("small.bin"), 30s);
  EXPECT_EQ(own.status, 200) << own.head << said_all();
  if (own.status == 200) {
    EXPECT_EQ(own.body, small_);
  }

  const auto busy = footprint(b_.home);
  RecordProperty("b_threads", std::to_string(idle.threads) + " -> " + std::to_string(busy.threads));
  RecordProperty("b_rss_kib", std::to_string(idle.rss_kib) + " -> " + std::to_string(busy.rss_kib));
  std::cout << "B threads " << idle.threads << " -> " << busy.threads << ", KiB " << idle.rss_kib << " -> "
            << busy.rss_kib << "\n";
  // The seats and slots in use, each with its connections: not a thread per fetch.
  EXPECT_LT(busy.threads, idle.threads + 40) << "threads on B";
  EXPECT_LT(busy.rss_kib, idle.rss_kib + (128l << 10)) << "KiB on B";

  // Every message arrives, and once.
  std::vector<std::string> spooled;
  EXPECT_TRUE(eventually([&] {
    spooled = spooled_on_b();
    for (const auto& t : texts)
      if (std::count(spooled.begin(), spooled.end(), t) == 0) return false;
    return true;
  }, 60s)) << said_all();
  for (const auto& t : texts) EXPECT_EQ(std::count(spooled.begin(), spooled.end(), t), 1) << t;
  for (auto& r : steady) EXPECT_GT(r->body_bytes(), 0u);

  // The steady readers go away part way: B ends each of their answers once and for all.
  steady.clear();
  auto lines_with = [&](const std::vector<std::string>& all) {
    std::istringstream in(b_.log());
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);)
      n += std::all_of(all.begin(), all.end(), [&](const auto& w) { return has(line, w); }) ? 1 : 0;
    return n;
  };
  EXPECT_TRUE(eventually([&] { return lines_with({"family=Web ", "event=web-final"}) >= kSteady; }, 60s))
      << said_all();
  EXPECT_EQ(lines_with({"family=Web attempt=1 "}), 0u) << said_all();
}

}  // namespace downloads_beside_mail_test
