#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/local_socket.hpp"
#include "support/env.hpp"
#include "support/temp_home.hpp"

using namespace qel::platform;

namespace {

class LocalSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_.emplace("qel-sock");
    dir_ = tmp_->path().string();
    env_.set("XDG_RUNTIME_DIR", dir_);
    ignore_sigpipe();
  }
  void TearDown() override {
    tmp_.reset();
  }
  std::optional<qel::test::TempDir> tmp_;
  qel::test::EnvGuard env_;
  std::string dir_;
};

TEST_F(LocalSocketTest, RuntimeDirIsPrivate) {
  auto d = runtime_dir();
  ASSERT_TRUE(d) << d.error().text;
  EXPECT_EQ(*d, dir_ + "/qel-core");
  struct stat st {};
  ASSERT_EQ(::stat(d->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ::chmod(d->c_str(), 0755);
  // Open to others: refused here, the /tmp fallback is used instead.
  auto again = runtime_dir();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, "/tmp/qel-core-" + std::to_string(::geteuid()));
}

TEST_F(LocalSocketTest, ConnectWithoutServerIsNotFound) {
  auto c = connect_local("qel-daemon-broker-0000000000000001.sock");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind, IoKind::NotFound);
}

TEST_F(LocalSocketTest, RoundTripBetweenClientAndServer) {
  auto l = LocalListener::bind("qel-test-rt.sock");
  ASSERT_TRUE(l) << l.error().text;
  auto server = std::async(std::launch::async, [&] {
    auto s = l->accept();
    EXPECT_TRUE(s);
    std::uint8_t buf[5];
    EXPECT_TRUE(s->read_exact(buf));
    EXPECT_TRUE(s->write_all(std::string_view(reinterpret_cast<char*>(buf), 5)));
    EXPECT_EQ(*s->peer_uid(), ::geteuid());
  });
  auto c = connect_local("qel-test-rt.sock");
  ASSERT_TRUE(c) << c.error().text;
  ASSERT_TRUE(c->write_all("hello"));
  std::uint8_t back[5];
  ASSERT_TRUE(c->read_exact(back));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(back), 5), "hello");
  server.get();
  struct stat st {};
  ASSERT_EQ(::stat(l->path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LocalSocketTest, EndOfFileInsideReadIsUnexpectedEof) {
  auto l = LocalListener::bind("qel-test-eof.sock");
  ASSERT_TRUE(l);
  auto c = connect_local("qel-test-eof.sock");
  ASSERT_TRUE(c);
  auto s = l->accept();
  ASSERT_TRUE(s);
  ASSERT_TRUE(c->write_all("ab"));
  c = {};  // closes the client
  std::uint8_t buf[4];
  auto r = s->read_exact(buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoKind::UnexpectedEof);
}

TEST_F(LocalSocketTest, StaleSocketIsTakenOverLiveOneIsNot) {
  {
    auto first = LocalListener::bind("qel-test-stale.sock");
    ASSERT_TRUE(first);
    auto second = LocalListener::bind("qel-test-stale.sock");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, IoKind::AddrInUse);
  }
  // A socket file left without a server (as after a crash) is stale.
  auto path = *socket_path("qel-test-stale.sock");
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(fd);
  ASSERT_TRUE(std::filesystem::exists(path));
  auto again = LocalListener::bind("qel-test-stale.sock");
  ASSERT_TRUE(again) << again.error().text;
}

TEST_F(LocalSocketTest, ShutdownUnblocksReaderOnAnotherThread) {
  auto l = LocalListener::bind("qel-test-cancel.sock");
  ASSERT_TRUE(l);
  auto c = connect_local("qel-test-cancel.sock");
  ASSERT_TRUE(c);
  auto s = l->accept();
  ASSERT_TRUE(s);
  LocalStream reader = *s;  // a second handle on the same descriptor
  auto blocked = std::async(std::launch::async, [&] {
    std::uint8_t b[1];
    return reader.read_exact(b);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  s->shutdown_both();
  auto r = blocked.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoKind::UnexpectedEof);
}

TEST_F(LocalSocketTest, ListenerShutdownUnblocksAcceptAndRemovesFile) {
  auto l = LocalListener::bind("qel-test-acc.sock");
  ASSERT_TRUE(l);
  std::string path = l->path();
  auto acc = std::async(std::launch::async, [&] { return l->accept(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  l->shutdown();
  EXPECT_FALSE(acc.get());
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(LocalSocketTest, SocketFileIsOwnerOnlyWhateverTheMask) {
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    const mode_t old = ::umask(mask);
    auto l = LocalListener::bind("qel-test-mode.sock");
    ::umask(old);
    ASSERT_TRUE(l) << l.error().text;
    struct stat st {};
    ASSERT_EQ(::stat(l->path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    l->shutdown();
  }
}

// An elevated copy of a user's command (root, relaunched through sudo with the user's
// XDG_RUNTIME_DIR) reaches the daemon that user runs; a third user still reaches nothing.
TEST_F(LocalSocketTest, RootReachesAUsersDaemonInThatUsersPrivateDirectory) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
  const uid_t user = 62000 + static_cast<uid_t>(::getpid() % 3000);
  ASSERT_EQ(::chown(dir_.c_str(), user, user), 0);
  ASSERT_EQ(::chmod(dir_.c_str(), 0700), 0);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t daemon = ::fork();
  ASSERT_GE(daemon, 0);
  if (daemon == 0) {
    ::close(ready[0]);
    if (::setgid(user) != 0 || ::setuid(user) != 0) ::_exit(10);
    auto l = LocalListener::bind("qel-test-elev.sock");
    if (!l) ::_exit(11);
    (void)!::write(ready[1], "r", 1);
    auto s = l->accept();
    if (!s) ::_exit(12);
    auto uid = s->peer_uid();
    ::_exit(uid && *uid == 0 ? (s->write_all("ok") ? 0 : 13) : 14);
  }
  ::close(ready[1]);
  char r = 0;
  ASSERT_EQ(::read(ready[0], &r, 1), 1);
  ::close(ready[0]);

  // A third user finds the directory is not theirs and never connects.
  pid_t other = ::fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    if (::setgid(user + 1) != 0 || ::setuid(user + 1) != 0) ::_exit(10);
    ::_exit(connect_local("qel-test-elev.sock") ? 1 : 0);
  }
  int st = 0;
  ASSERT_EQ(::waitpid(other, &st, 0), other);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "a third user connected";

  auto c = connect_local("qel-test-elev.sock");
  ASSERT_TRUE(c) << c.error().text;
  std::uint8_t back[2];
  ASSERT_TRUE(c->read_exact(back));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(back), 2), "ok");
  ASSERT_EQ(::waitpid(daemon, &st, 0), daemon);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "daemon exit " << st;
}

}  // namespace

namespace {

long task_voluntary_switches(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/status");
  for (std::string line; std::getline(f, line);)
    if (line.starts_with("voluntary_ctxt_switches:")) return std::stol(line.substr(line.find(':') + 1));
  return -1;
}

char task_state(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

std::pair<LocalStream, LocalStream> stream_pair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return {};
  return {LocalStream(Fd(fds[0])), LocalStream(Fd(fds[1]))};
}

// A connection that answers requests: its reader, blocked for the next request, must
// sleep on while the peer reads the answers already sent (each read makes this side
// writable again, which used to wake the reader for nothing).
TEST(LocalStreamReader, SleepsWhileThePeerReadsWhatThisSideSent) {
  auto [ours, peer] = stream_pair();
  ASSERT_TRUE(ours.valid() && peer.valid());
  std::promise<pid_t> tid;
  auto got = tid.get_future();
  auto blocked = std::async(std::launch::async, [&, r = ours] {
    tid.set_value(static_cast<pid_t>(::gettid()));
    std::uint8_t b[1];
    return r.read_exact(b);
  });
  const pid_t reader = got.get();
  while (task_state(reader) != 'S') std::this_thread::yield();
  const long before = task_voluntary_switches(reader);
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(ours.write_all(std::string_view("a")));
    std::uint8_t b[1];
    ASSERT_TRUE(peer.read_exact(b));
  }
  const long after = task_voluntary_switches(reader);
  ASSERT_TRUE(peer.write_all(std::string_view("q")));
  EXPECT_TRUE(blocked.get());
  EXPECT_LE(after - before, 3) << "the reader woke for the peer's reads";
}

// The waits a socket's own settings ask for still end as they did: a receive time-out
// gives an error once it passes, a non-blocking socket an error at once, and the peer's
// close the end.
TEST(LocalStreamReader, KeepsTheSocketsOwnTimeOutNonBlockingAndEnd) {
  {
    auto [ours, peer] = stream_pair();
    timeval tv{0, 50'000};
    ASSERT_EQ(::setsockopt(ours.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
    std::uint8_t b[1];
    EXPECT_FALSE(ours.read_exact(b));
  }
  {
    auto [ours, peer] = stream_pair();
    ASSERT_EQ(::fcntl(ours.fd(), F_SETFL, ::fcntl(ours.fd(), F_GETFL) | O_NONBLOCK), 0);
    std::uint8_t b[1];
    auto r = ours.read_some(b);
    ASSERT_FALSE(r);
  }
  {
    auto [ours, peer] = stream_pair();
    auto ended = std::async(std::launch::async, [r = ours] {
      std::uint8_t b[4];
      return r.read_exact(b);
    });
    ASSERT_TRUE(peer.write_all(std::string_view("ab")));
    peer = LocalStream();
    auto r = ended.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, IoKind::UnexpectedEof);
  }
}

// A stream bound by patience asks its judge only once nothing moved for a quiet stretch:
// a judge that finds the peer alive lets the call wait on and take what comes, one that
// does not ends the call with its verdict, for a read as for a write the peer never
// takes; a socket's own time-out is kept and no judge is asked for it.
TEST(LocalStreamPatience, AQuietCallAsksItsJudgeAndEndsOnlyOnItsVerdict) {
  const IoError verdict = io_error(IoKind::TimedOut, "the peer is held still");
  struct Case {
    const char* name;
    bool alive;       // the judge's finding; alive, it makes the peer send first
    bool write;       // a write the peer never reads instead of a read
    bool own_timeout; // the socket has a receive time-out of its own
  };
  const Case cases[] = {
      {"read, peer alive", true, false, false},
      {"read, peer silent", false, false, false},
      {"write, peer silent", false, true, false},
      {"read, own time-out", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ours, peer] = stream_pair();
    ASSERT_TRUE(ours.valid() && peer.valid());
    int asked = 0;
    auto p = std::make_shared<Patience>();
    p->quiet = std::chrono::milliseconds(20);
    p->judge = [&, other = peer](pid_t who) -> std::optional<IoError> {
      EXPECT_EQ(who, ::getpid());
      ++asked;
      if (!c.alive) return verdict;
      if (asked == 1) {
        EXPECT_TRUE(other.write_all(std::string_view("x")));
      }
      return std::nullopt;
    };
    ours.set_patience(p);
    if (c.own_timeout) {
      timeval tv{0, 50'000};
      ASSERT_EQ(::setsockopt(ours.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
    }
    qel::Result<void, IoError> r;
    if (c.write) {
      r = ours.write_all(std::string(8u << 20, 'w'));
    } else {
      std::uint8_t b[1];
      r = ours.read_exact(b);
    }
    if (c.alive) {
      EXPECT_TRUE(r) << r.error().text;
      EXPECT_EQ(asked, 1);
    } else if (c.own_timeout) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, IoKind::WouldBlock);
      EXPECT_EQ(asked, 0);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text, verdict.text);
      EXPECT_EQ(asked, 1);
    }
  }
}

}  // namespace
