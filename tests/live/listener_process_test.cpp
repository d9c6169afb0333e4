// The live link's answer. A push counts only when the listener took the frame; one that
// was not taken goes to the spool, and a listener that reaches it later drops it. Tried
// against raw listeners that misbehave, and against a real listener process that is
// stopped while a message is on its way, as an ordinary user (a throwaway uid when the
// tests run as root).
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "live/deliver.hpp"
#include "live/link.hpp"
#include "live/live_home.hpp"
#include "platform/fd.hpp"
#include "store/db/registry.hpp"
#include "store/db/spool.hpp"
#include "store/perch/perch.hpp"
#include "support/files.hpp"
#include "support/wait.hpp"

using namespace qel::live;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace registry = qel::store::registry;

namespace {

// A loopback listener registered for `id` under this process, whose one connection
// is handled by `serve` on a thread of its own.
class RawListener {
 public:
  RawListener(const std::string& id, std::function<void(int)> serve) {
    fd_ = qel::platform::Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    ok_ = fd_ && ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(fd_.get(), 8) == 0 &&
          ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&sa), &len) == 0 &&
          registry::upsert(id, "127.0.0.1:" + std::to_string(ntohs(sa.sin_port)), static_cast<std::uint32_t>(::getpid()),
                           qel::store::perch::vunery_dir())
              .has_value();
    if (!ok_) return;
    thread_ = std::thread([this, serve = std::move(serve)] {
      pollfd pfd{fd_.get(), POLLIN, 0};
      if (::poll(&pfd, 1, 30000) != 1) return;
      qel::platform::Fd conn(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (conn) serve(conn.get());
    });
  }
  ~RawListener() {
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return ok_; }

 private:
  qel::platform::Fd fd_;
  std::thread thread_;
  bool ok_ = false;
};

bool readable(int fd) {
  pollfd pfd{fd, POLLIN, 0};
  return ::poll(&pfd, 1, 30000) == 1;
}

TEST(LinkAnswer, OnlyAListenerThatAcknowledgesTheWholeFrameTookIt) {
  struct Case {
    const char* name;
    std::function<void(int)> serve;
    bool taken;
  };
  std::atomic<bool> pushed{false};
  std::vector<Case> cases = {
      {"reads the frame, then acknowledges",
       [](int fd) {
         (void)read_frame(fd);
         const std::uint8_t ack = kTakenAck;
         (void)!::write(fd, &ack, 1);
       },
       true},
      // What a listener killed after its read looks like: an orderly close, no answer.
      {"reads the frame, then closes", [](int fd) { (void)read_frame(fd); }, false},
      {"reads the frame, answers something else",
       [](int fd) {
         (void)read_frame(fd);
         (void)!::write(fd, "x", 1);
       },
       false},
      // Data left unread makes the close a reset.
      {"closes with the frame unread", [](int fd) { (void)readable(fd); }, false},
      {"reads half the frame, then closes",
       [](int fd) {
         std::uint8_t head[6];
         (void)readable(fd);
         (void)::recv(fd, head, sizeof head, MSG_WAITALL);
       },
       false},
      // Holds the connection until the sender has given up on it.
      {"reads the frame and never answers",
       [&](int fd) {
         (void)read_frame(fd);
         (void)qel::test::wait_until([&] { return pushed.load(); }, 30s);
       },
       false},
  };
  for (const auto& c : cases) {
    qel::test::TempHome home;
    pushed = false;
    RawListener l("raw", c.serve);
    ASSERT_TRUE(l.ok()) << c.name;
    EXPECT_EQ(push_frame("raw", "ops:bob@n1", "a message for the raw listener", qel::store::perch::vunery_dir()),
              c.taken)
        << c.name;
    pushed = true;
  }
}

// ---- a real listener process ----

constexpr std::uint32_t kThrowawayId = 65534;

// Runs in each forked child before anything else: the ordinary user the listener and
// its senders are. Root drops to the throwaway uid; anyone else stays who they are.
bool become_ordinary_user() {
  if (::geteuid() != 0) return true;
  return ::setgroups(0, nullptr) == 0 && ::setgid(kThrowawayId) == 0 && ::setuid(kThrowawayId) == 0 &&
         ::geteuid() == kThrowawayId;
}

// Waits for `pid` within `bound`; its exit code, or none (it is killed then).
std::optional<int> reap(pid_t pid, std::chrono::milliseconds bound = 30s) {
  int status = 0;
  bool gone = qel::test::wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, bound, 10ms);
  if (!gone) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return std::nullopt;
  }
  return WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::nullopt;
}

constexpr int kCannotDrop = 99;

class ListenerProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    make_perch(kId, true);
    out_ = home_.path() / "taken.txt";
    if (::geteuid() == 0) {
      // The throwaway user owns the home it writes to.
      ASSERT_EQ(::chown(home_.path().c_str(), kThrowawayId, kThrowawayId), 0);
      for (const auto& e : fs::recursive_directory_iterator(home_.path()))
        ASSERT_EQ(::lchown(e.path().c_str(), kThrowawayId, kThrowawayId), 0) << e.path();
    }
    // Can this run drop to an ordinary user at all?
    pid_t probe = ::fork();
    ASSERT_GE(probe, 0);
    if (probe == 0) ::_exit(become_ordinary_user() ? 0 : kCannotDrop);
    if (reap(probe) != 0) GTEST_SKIP() << "cannot run the listener as an ordinary user (setuid to "
                                       << kThrowawayId << " failed)";
  }
  void TearDown() override {
    if (listener_ > 0) {
      ::kill(listener_, SIGKILL);
      ::waitpid(listener_, nullptr, 0);
    }
  }

  // A listener process: each message it takes is one line of the out file.
  void start_listener() {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (!become_ordinary_user()) ::_exit(kCannotDrop);
      auto l = bind_perch_listener(kId, 100);
      if (!l) ::_exit(2);
      int fd = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      if (fd < 0) ::_exit(3);
      (void)!::write(fd, "listening\n", 10);
      for (;;)
        if (auto f = serve_perch(*l)) {
          std::string line = f->body + "\n";
          (void)!::write(fd, line.data(), line.size());
        }
    }
    listener_ = pid;
    ASSERT_TRUE(qel::test::wait_until([&] { return !taken().empty(); }, 30s)) << "the listener did not start";
  }

  // `body` handed over by a sender process of the same user: how local delivery ended.
  std::optional<int> send(const std::string& body) {
    pid_t pid = ::fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0) {
      if (!become_ordinary_user()) ::_exit(kCannotDrop);
      auto out = deliver_local(kId, "ops:tester@n1", body, qel::store::perch::vunery_dir(), "default", false);
      ::_exit(static_cast<int>(out));
    }
    return reap(pid);
  }

  void stop_listener() {
    ASSERT_EQ(::kill(listener_, SIGSTOP), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(listener_, &status, WUNTRACED), listener_);
    ASSERT_TRUE(WIFSTOPPED(status));
  }

  // What the listener took, in order, after its first line.
  std::vector<std::string> taken() const {
    std::vector<std::string> lines;
    std::istringstream in(qel::test::slurp(out_));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::vector<std::string> spooled() const {
    std::vector<std::string> out;
    if (auto rows = qel::store::spool::list_undelivered(qel::store::perch::endpoint_dir(kId)))
      for (const auto& r : *rows) out.push_back(r.body);
    return out;
  }

  static constexpr const char* kId = "stopped";
  qel::test::TempHome home_;
  fs::path out_;
  pid_t listener_ = -1;
};

constexpr int kLive = static_cast<int>(DeliverOutcome::Live);
constexpr int kSpooled = static_cast<int>(DeliverOutcome::Spooled);

TEST_F(ListenerProcessTest, AStoppedListenerThatIsKilledLosesNothing) {
  start_listener();
  ASSERT_EQ(send("before the stop"), kLive);
  stop_listener();
  EXPECT_EQ(send("while it is stopped"), kSpooled);
  ::kill(listener_, SIGKILL);
  ::waitpid(listener_, nullptr, 0);
  listener_ = -1;
  EXPECT_EQ(taken(), (std::vector<std::string>{"listening", "before the stop"}));
  EXPECT_EQ(spooled(), std::vector<std::string>{"while it is stopped"});
}

TEST_F(ListenerProcessTest, AListenerThatResumesLateDropsWhatItWasNotGiven) {
  start_listener();
  ASSERT_EQ(send("before the stop"), kLive);
  stop_listener();
  EXPECT_EQ(send("while it is stopped"), kSpooled);
  // It wakes with the abandoned connection first in its queue, and serves on.
  ASSERT_EQ(::kill(listener_, SIGCONT), 0);
  EXPECT_EQ(send("after it resumed"), kLive);
  ASSERT_TRUE(qel::test::wait_until([&] { return taken().size() >= 3; }, 30s));
  EXPECT_EQ(taken(), (std::vector<std::string>{"listening", "before the stop", "after it resumed"}));
  EXPECT_EQ(spooled(), std::vector<std::string>{"while it is stopped"});
}

}  // namespace
