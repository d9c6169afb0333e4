#include <atomic>
#include "live/link.hpp"
#include "platform/result.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "store/db/registry.hpp"
#include "support/wait.hpp"
#include "live/live_home.hpp"

using namespace qel::live;
using Clock = std::chrono::steady_clock;

namespace {

std::vector<std::uint8_t> be(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v)};
}

// Writes `bytes` into one end of a socket pair (then closes it) and reads a frame from the other.
qel::Result<Frame, qel::platform::IoError> read_from(std::vector<std::uint8_t> bytes) {
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  std::thread w([&] {
    std::size_t off = 0;
    while (off < bytes.size()) {
      auto n = ::send(sv[0], bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    ::close(sv[0]);
  });
  auto r = read_frame(sv[1], kFrameLimit, Clock::now() + std::chrono::seconds(10));
  ::close(sv[1]);
  w.join();
  return r;
}

std::vector<std::uint8_t> with_total(std::uint32_t total, std::vector<std::uint8_t> rest) {
  auto out = be(total);
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

std::uint32_t dead_pid() {
  pid_t p = ::fork();
  if (p == 0) ::_exit(0);
  ::waitpid(p, nullptr, 0);
  return static_cast<std::uint32_t>(p);
}

}  // namespace

TEST(LinkFrame, EncodeDecodeRoundTripAndEmptyFields) {
  for (auto [s, b] : {std::pair{"ops:alice@n1", "<EVENT type=\"msg\">hi</EVENT>"}, std::pair{"", ""},
                      std::pair{"", "body"}, std::pair{"a", ""}}) {
    auto inner = encode_frame(s, b);
    auto f = decode_from_frame(inner);
    ASSERT_TRUE(f) << f.error().text;
    EXPECT_EQ(f->sender, s);
    EXPECT_EQ(f->body, b);
    auto r = read_from(with_total(static_cast<std::uint32_t>(inner.size()), inner));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (Frame{s, b}));
  }
}

TEST(LinkFrame, MalformedFramesGiveTheirTexts) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::string text;
  };
  auto overrun = be(2);  // total 5: sender length 2 with one byte behind it
  overrun.push_back('x');
  auto just = be(1);  // total 5: sender length 1, empty body
  just.push_back('x');
  std::vector<Case> cases = {
      {with_total(0, {}), "frame shorter than the 4-byte from-length prefix"},
      {with_total(1, {1}), "frame shorter than the 4-byte from-length prefix"},
      {with_total(3, {1, 2, 3}), "frame shorter than the 4-byte from-length prefix"},
      {with_total(5, overrun), "from-length prefix overruns the frame"},
      {with_total(16777217, {}), "Message too large: 16777217 bytes"},
      {with_total(10, {0, 0, 0, 0}), "failed to fill whole buffer"},
  };
  for (const auto& c : cases) {
    auto r = read_from(c.bytes);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text, c.text);
  }
  auto ok = read_from(with_total(5, just));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->sender, "x");
  EXPECT_EQ(ok->body, "");
  // Not UTF-8 in either field.
  auto bad_body = be(0);
  bad_body.push_back(0xff);
  EXPECT_FALSE(read_from(with_total(5, bad_body)));
  auto bad_sender = be(1);
  bad_sender.push_back(0xc3);
  EXPECT_FALSE(read_from(with_total(5, bad_sender)));
}

TEST(LinkFrame, ExactlyTheLimitIsRead) {
  std::vector<std::uint8_t> inner = be(0);
  inner.resize(kFrameLimit, 'a');
  auto r = read_from(with_total(kFrameLimit, inner));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->body.size(), kFrameLimit - 4);
}

TEST(LinkListener, PushReachesTheListenerAndCloseRemovesTheRow) {
  qel::test::TempHome home;
  auto root = qel::store::perch::vunery_dir();
  auto l = bind_perch_listener("alpha", 2000);
  ASSERT_TRUE(l) << l.error();
  EXPECT_EQ(qel::store::registry::lookup_address("alpha", root), "127.0.0.1:" + std::to_string(l->port()));
  EXPECT_EQ(qel::store::registry::lookup_pid("alpha", root), static_cast<std::uint32_t>(::getpid()));
  make_perch("alpha", true);
  bool pushed = false;
  std::thread t([&] { pushed = push_frame("alpha", "ops:bob@n1", "hello", root); });
  auto f = serve_perch(*l);
  t.join();
  ASSERT_TRUE(f);
  EXPECT_TRUE(pushed);
  EXPECT_EQ(*f, (Frame{"ops:bob@n1", "hello"}));
  l->close();
  EXPECT_FALSE(qel::store::registry::lookup_address("alpha", root));
}

// The sender hears "taken" only after the listener has handed the message on, so a
// listener that dies while handing it on never leaves a SENT message behind.
TEST(LinkListener, TheSenderHearsTakenOnlyAfterTheMessageIsHandedOn) {
  qel::test::TempHome home;
  auto root = qel::store::perch::vunery_dir();
  auto l = bind_perch_listener("alpha", 2000);
  ASSERT_TRUE(l) << l.error();
  make_perch("alpha", true);
  std::atomic<bool> sender_returned{false};
  bool pushed = false;
  std::thread t([&] {
    pushed = push_frame("alpha", "ops:bob@n1", "hello", root);
    sender_returned = true;
  });
  bool returned_before_handed_on = true;
  std::string handed;
  auto f = serve_perch(*l, [&](const Frame& fr) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    returned_before_handed_on = sender_returned.load();
    handed = fr.body;
    return true;
  });
  t.join();
  ASSERT_TRUE(f);
  EXPECT_TRUE(pushed);
  EXPECT_FALSE(returned_before_handed_on);
  EXPECT_EQ(handed, "hello");
}

TEST(LinkListener, EmptyPollWaitsItsTimeoutAndSilentClientIsBounded) {
  qel::test::TempHome home;
  auto l = bind_perch_listener("quiet", 150);
  ASSERT_TRUE(l);
  auto t0 = Clock::now();
  EXPECT_FALSE(serve_perch(*l));
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(140));

  // A client that connects and writes nothing holds the poll for the read budget only.
  int c = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(l->port());
  ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // The client stays silent until the test ends: only the budget ends the wait.
  auto served = std::async(std::launch::async, [&] { return serve_perch(*l); });
  if (served.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ::shutdown(c, SHUT_RDWR);  // lets it return
    ::close(c);
    FAIL() << "a silent client held the poll past the read budget";
  }
  EXPECT_FALSE(served.get());
  // The listener let go of the silent client itself: its end of the connection is closed.
  timeval tv{10, 0};
  ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char byte = 0;
  EXPECT_EQ(::recv(c, &byte, 1, 0), 0);
  ::close(c);
}

TEST(LinkListener, PushFailuresAndRowPruning) {
  qel::test::TempHome home;
  auto root = qel::store::perch::vunery_dir();
  EXPECT_FALSE(push_frame("nobody", "s", "b", root));
  EXPECT_TRUE(std::filesystem::exists(root / ".registry"));

  // A row whose process is gone (and no info.json) is pruned by the next push.
  ASSERT_TRUE(qel::store::registry::upsert("ghost", "127.0.0.1:9", dead_pid(), root));
  EXPECT_FALSE(push_frame("ghost", "s", "b", root));
  EXPECT_FALSE(qel::store::registry::lookup_address("ghost", root));

  // A live process whose port no longer listens: false, the row stays.
  std::uint16_t port;
  {
    auto l = bind_perch_listener("stale", 10);
    ASSERT_TRUE(l);
    port = l->port();
    l->set_released();
  }
  EXPECT_FALSE(push_frame("stale", "s", "b", root));
  EXPECT_EQ(qel::store::registry::lookup_address("stale", root), "127.0.0.1:" + std::to_string(port));

  ASSERT_TRUE(qel::store::registry::upsert("garbled", "not an address", static_cast<std::uint32_t>(::getpid()), root));
  EXPECT_FALSE(push_frame("garbled", "s", "b", root));
}

TEST(LinkListener, LaterBindWinsAndOnlyItsOwnCloseDeletes) {
  qel::test::TempHome home;
  auto root = qel::store::perch::vunery_dir();
  auto a = bind_perch_listener("twin", 10);
  auto b = bind_perch_listener("twin", 10);
  ASSERT_TRUE(a && b);
  const std::string later = "127.0.0.1:" + std::to_string(b->port());
  EXPECT_EQ(qel::store::registry::lookup_address("twin", root), later);
  a->close();
  EXPECT_EQ(qel::store::registry::lookup_address("twin", root), later);
  b->close();
  EXPECT_FALSE(qel::store::registry::lookup_address("twin", root));
}

// A row judged dead is removed only while it is still that row: a listener that
// registers between the judgment and the removal keeps its own, on both roads that
// remove dead rows (the prune of every lookup, and a push whose dial is refused).
TEST(Registry, AListenerRegisteredWhileADeadRowIsRemovedKeepsItsRow) {
  for (const std::string stage : {"prune", "refused"}) {
    SCOPED_TRACE(stage);
    qel::test::TempHome home;
    auto root = qel::store::perch::vunery_dir();
    const auto window = home.path() / "window";
    home.env().set("QEL_TEST_REGISTRY_WINDOW", window.string());
    // The prune keeps a row whose record says online; the refused dial then judges it
    // by its pid alone.
    make_perch("alpha", true, stage == "prune" ? "offline" : "online");
    std::uint16_t refused;
    {
      auto l = bind_perch_listener("alpha", 10);
      ASSERT_TRUE(l);
      refused = l->port();
      l->set_released();
    }
    ASSERT_TRUE(qel::store::registry::upsert("alpha", "127.0.0.1:" + std::to_string(refused), dead_pid(), root));
    std::thread push([&] { (void)push_frame("alpha", "s", "b", root); });
    const std::filesystem::path held = window.string() + "." + stage + ".in";
    const bool in_window = qel::test::wait_until([&] { return std::filesystem::exists(held); }, std::chrono::minutes(1));
    EXPECT_TRUE(in_window) << "the removal never reached its window";
    // The new listener's record says online, as a bound one does.
    make_perch("alpha", true, "online");
    auto fresh = bind_perch_listener("alpha", 10);
    ASSERT_TRUE(fresh);
    std::ofstream(window.string() + "." + stage + ".go");
    push.join();
    EXPECT_EQ(qel::store::registry::lookup_address("alpha", root), "127.0.0.1:" + std::to_string(fresh->port()));
  }
}

TEST(Registry, PruneFollowsStatusThenPid) {
  qel::test::TempHome home;
  auto root = qel::store::perch::vunery_dir();
  auto gone = dead_pid();
  auto me = static_cast<std::uint32_t>(::getpid());
  make_perch("online-dead", false, "online");
  make_perch("offline-alive", false, "offline");
  ASSERT_TRUE(qel::store::registry::upsert("online-dead", "127.0.0.1:1", gone, root));
  ASSERT_TRUE(qel::store::registry::upsert("offline-alive", "127.0.0.1:2", me, root));
  ASSERT_TRUE(qel::store::registry::upsert("bare-alive", "127.0.0.1:3", me, root));
  ASSERT_TRUE(qel::store::registry::upsert("bare-dead", "127.0.0.1:4", gone, root));
  ASSERT_TRUE(qel::store::registry::prune_dead(root));
  EXPECT_TRUE(qel::store::registry::lookup_address("online-dead", root));
  EXPECT_FALSE(qel::store::registry::lookup_address("offline-alive", root));
  EXPECT_TRUE(qel::store::registry::lookup_address("bare-alive", root));
  EXPECT_FALSE(qel::store::registry::lookup_address("bare-dead", root));
  ASSERT_TRUE(qel::store::registry::upsert("bare-alive", "127.0.0.1:5", me, root));
  EXPECT_EQ(qel::store::registry::lookup_address("bare-alive", root), "127.0.0.1:5");
}

// A copy of a home (cp -r) brings the registry's rows with it, naming the original's
// listeners: none of them is the copy's, though its process runs. The original keeps
// them, and a row of an older build, which carries no directory, still counts.
TEST(Registry, ACopiedHomesRowsNameNoneOfItsListeners) {
  qel::test::TempHome home;
  qel::test::TempDir copies("qel-regcopy");
  auto root = qel::store::perch::vunery_dir();
  auto l = bind_perch_listener("alpha", 50);
  ASSERT_TRUE(l) << l.error();
  make_perch("alpha", true);
  const auto copy = copies.path() / "vunery";
  std::filesystem::copy(root, copy, std::filesystem::copy_options::recursive);
  ASSERT_EQ(qel::store::registry::lookup_pid("alpha", copy), std::nullopt);
  EXPECT_FALSE(push_frame("alpha", "s", "b", copy));
  pollfd pending{l->fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&pending, 1, 0), 0) << "the copy's send reached the original's listener";
  EXPECT_EQ(qel::store::registry::addresses(copy).size(), 0u);
  EXPECT_EQ(qel::store::registry::lookup_address("alpha", root), "127.0.0.1:" + std::to_string(l->port()));

  // A row without a directory (an older build wrote it) is taken as the home's own.
  auto conn = qel::store::registry::open(copy);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(qel::store::exec(*conn,
                               ("INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES ('alpha', '127.0.0.1:" +
                                std::to_string(l->port()) + "', " + std::to_string(::getpid()) + ", '0')")
                                   .c_str()));
  bool pushed = false;
  std::thread t([&] { pushed = push_frame("alpha", "s", "old row", copy); });
  std::optional<Frame> f;
  EXPECT_TRUE(qel::test::wait_until([&] { return (f = serve_perch(*l)).has_value(); }, std::chrono::seconds(30)));
  t.join();
  EXPECT_TRUE(pushed);
  EXPECT_EQ(f, (Frame{"s", "old row"}));
}

TEST(PeerOwner, SocketTableParsingAndARealConnection) {
  std::string v4 =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:1F90 0100007F:C350 01 00000000:00000000 00:00000000 00000000  1000        0 1 1\n"
      "   1: garbage\n";
  auto rows = parse_socket_table(v4, false);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].local_port, 8080);
  EXPECT_EQ(rows[0].remote_port, 50000);
  EXPECT_EQ(rows[0].uid, 1000u);
  std::array<std::uint8_t, 16> lo{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
  EXPECT_EQ(rows[0].local, lo);
  std::string v6 =
      "  sl  local_address                         remote_address                        st tx rx tr tm retr uid\n"
      "   0: 0000000000000000FFFF00000100007F:1F90 0000000000000000FFFF00000100007F:C350 01 0:0 0:0 0 42 0 0\n";
  auto rows6 = parse_socket_table(v6, true);
  ASSERT_EQ(rows6.size(), 1u);
  EXPECT_EQ(rows6[0].local, lo);
  EXPECT_EQ(rows6[0].uid, 42u);

  qel::test::TempHome home;
  auto l = bind_perch_listener("owner", 1000);
  ASSERT_TRUE(l);
  int c = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(l->port());
  ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  int s = ::accept(l->fd(), nullptr, nullptr);
  ASSERT_GE(s, 0);
  EXPECT_EQ(peer_uid(s), static_cast<std::uint32_t>(::getuid()));
  ::close(s);
  ::close(c);
}

// The owner is the connecting socket's, found among many: the sockets of other users
// and the lingering ones of earlier connections are not it.
TEST(PeerUid, NamesTheOwnerOfTheConnectingSocketAmongOthers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs to connect as another user";
  qel::test::TempHome home;
  auto l = bind_perch_listener("owners", 1000);
  ASSERT_TRUE(l);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(l->port());
  // Earlier connections of this user, closed and lingering.
  for (int i = 0; i < 20; ++i) {
    int c = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    int s = ::accept(l->fd(), nullptr, nullptr);
    ASSERT_GE(s, 0);
    EXPECT_EQ(peer_uid(s), 0u);
    ::close(s);
    ::close(c);
  }
  for (std::uint32_t uid : {65534u, 4242u}) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      if (::setuid(uid) != 0) ::_exit(2);
      int c = ::socket(AF_INET, SOCK_STREAM, 0);
      if (::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) ::_exit(3);
      char b = 0;
      (void)!::write(ready[1], &b, 1);
      (void)!::read(c, &b, 1);  // until the listener closes
      ::_exit(0);
    }
    ::close(ready[1]);
    char b;
    ASSERT_EQ(::read(ready[0], &b, 1), 1);
    ::close(ready[0]);
    int s = ::accept(l->fd(), nullptr, nullptr);
    ASSERT_GE(s, 0);
    EXPECT_EQ(peer_uid(s), uid);
    ::close(s);
    int st = 0;
    ::waitpid(child, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
}

TEST(ListenPerch, TheWaitIsWholeMillisecondsClampedAndTheNamesAreKept) {
  qel::test::TempHome home;
  auto root = qel::store::perch::vunery_dir();
  auto dir = qel::store::perch::endpoint_dir("alpha");
  using namespace std::chrono;
  struct Case {
    nanoseconds wait;
    int want;
  } cases[] = {
      {nanoseconds(200'000'000), 200},
      {seconds(1) + nanoseconds(999'999), 1000},
      {nanoseconds(0), 0},
      {hours(24 * 7 * 6), 2147483647},
  };
  for (const auto& c : cases) {
    auto p = bind_perch_timed("alpha", dir, c.wait);
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->listener.poll_timeout_ms(), c.want) << c.wait.count();
    EXPECT_EQ(p->endpoint, "alpha");
    EXPECT_EQ(p->perch_dir, dir);
    EXPECT_EQ(qel::store::registry::lookup_address("alpha", root), "127.0.0.1:" + std::to_string(p->listener.port()));
  }
  auto p = bind_listen_perch("alpha", dir);
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->listener.poll_timeout_ms(), 200);
}

TEST(ListenPerch, AFailedRegistrationBindsNothing) {
  qel::test::TempHome home;
  auto root = qel::store::perch::vunery_dir();
  // A directory where the registry database belongs: opening it fails.
  std::filesystem::create_directories(root / ".registry");
  auto p = bind_listen_perch("alpha", qel::store::perch::endpoint_dir("alpha"));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().rfind("Failed to register address: ", 0), 0u) << p.error();
}
