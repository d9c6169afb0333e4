#include <gtest/gtest.h>

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "daemon/broker/bounded_conn.hpp"
#include "client/ipc.hpp"
#include "proto/json_codec.hpp"
#include "support/env.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

namespace fs = std::filesystem;
using namespace qel;
using namespace qel::daemon;
using namespace std::chrono_literals;

TEST(WriteDeadline, ParsesTheSetting) {
  struct Case { const char* v; long long ms; };
  const Case cases[] = {{nullptr, 15000}, {"", 15000}, {"abc", 15000}, {"-5", 15000}, {"+", 15000},
                        {"+2500", 2500}, {"2500", 2500}, {"0", 0}, {"99999999999999999999999", 15000}};
  for (auto& c : cases) {
    if (c.v) ::setenv("QEL_BRAIN_WRITE_DEADLINE_MS", c.v, 1); else ::unsetenv("QEL_BRAIN_WRITE_DEADLINE_MS");
    EXPECT_EQ(broker::write_deadline().count(), c.ms) << (c.v ? c.v : "unset");
  }
  ::unsetenv("QEL_BRAIN_WRITE_DEADLINE_MS");
}

namespace {

class BoundedConnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_.emplace("qel-bc");
    dir_ = tmp_->path().string();
    env_.set("XDG_RUNTIME_DIR", dir_);
    platform::ignore_sigpipe();
    auto l = client::ipc::bind_local_listener("qel-bc-test.sock");
    ASSERT_TRUE(l);
    listener_.emplace(std::move(*l));
    auto c = client::ipc::connect_local_socket("qel-bc-test.sock");
    ASSERT_TRUE(c);
    client_ = *c;
    auto s = listener_->accept();
    ASSERT_TRUE(s);
    server_ = *s;
  }
  void TearDown() override {
    listener_.reset();
    tmp_.reset();
  }
  static wire::Envelope big() {
    return wire::Envelope::make("output", proto::json::JsonValue(nlohmann::ordered_json(std::string(256 * 1024, 'x'))));
  }
  std::optional<qel::test::TempDir> tmp_;
  qel::test::EnvGuard env_;
  std::string dir_;
  std::optional<platform::LocalListener> listener_;
  platform::LocalStream client_, server_;
};

TEST_F(BoundedConnTest, WritesReachTheClientAndLabelTracksFirstWrite) {
  auto c = BoundedConn::make(server_, 2000ms);
  c->note_trail("role=brain");
  EXPECT_NE(c->label().find("role=brain"), std::string::npos);
  EXPECT_NE(c->label().find("first_write=none"), std::string::npos);
  ASSERT_TRUE(c->write(wire::Envelope::make("net-status-reply")));
  auto e = client::ipc::read_envelope(client_);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, "net-status-reply");
  EXPECT_NE(c->label().find("first_write_wall_ms="), std::string::npos);
}

TEST_F(BoundedConnTest, ClientThatNeverReadsIsRetired) {
  auto c = BoundedConn::make(server_, 300ms);
  std::optional<platform::IoError> err;
  for (int i = 0; i < 64 && !err; ++i) {
    auto r = c->write(big());
    if (!r) err = r.error();
  }
  ASSERT_TRUE(err);
  EXPECT_EQ(err->kind, platform::IoKind::TimedOut);
  EXPECT_EQ(err->text, "broker conn write exceeded its bound (conn poisoned + aborted)");
  EXPECT_TRUE(c->retired());
  auto again = c->write(wire::Envelope::make("x"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, "broker conn poisoned (bounded write retired the physical connection)");
}

TEST_F(BoundedConnTest, WaitersFailWhenTheStuckWriteRetires) {
  auto c = BoundedConn::make(server_, 400ms);
  // Fill the socket until a write blocks.
  auto stuck = std::async(std::launch::async, [&] {
    for (;;) {
      auto r = c->write(big());
      if (!r) return r.error();
    }
  });
  // The stuck write is under way once its first bytes wait unread at the client; a
  // write bigger than the socket's buffer cannot finish.
  ASSERT_TRUE(qel::test::wait_until([&] {
    int queued = 0;
    return ::ioctl(client_.fd(), FIONREAD, &queued) == 0 && queued > 0;
  }, 15s));
  auto w1 = std::async(std::launch::async, [&] { return c->write(wire::Envelope::make("a")); });
  auto w2 = std::async(std::launch::async, [&] { return c->write(wire::Envelope::make("b")); });
  auto e = stuck.get();
  EXPECT_EQ(e.kind, platform::IoKind::TimedOut);
  auto r1 = w1.get(), r2 = w2.get();
  ASSERT_FALSE(r1);
  ASSERT_FALSE(r2);
  EXPECT_TRUE(c->retired());
}

// A patient write is not timed: it outlasts the bound that retires a plain write begun
// after it, goes on once the client reads, and ends when it is given up.
TEST_F(BoundedConnTest, APatientWriteWaitsForItsClientUntilGivenUp) {
  auto other_client = client::ipc::connect_local_socket("qel-bc-test.sock");
  ASSERT_TRUE(other_client);
  auto other_server = listener_->accept();
  ASSERT_TRUE(other_server);
  auto patient = BoundedConn::make(server_, 300ms);
  auto plain = BoundedConn::make(*other_server, 300ms);
  auto queued = [](const platform::LocalStream& client) {
    int n = 0;
    return ::ioctl(client.fd(), FIONREAD, &n) == 0 && n > 0;
  };
  auto write_until_failure = [](const std::shared_ptr<BoundedConn>& c, bool patiently) {
    return std::async(std::launch::async, [c, patiently] {
      for (;;) {
        auto r = patiently ? c->write_patiently(big()) : c->write(big());
        if (!r) return r.error();
      }
    });
  };
  auto waiting = write_until_failure(patient, true);
  ASSERT_TRUE(qel::test::wait_until([&] { return queued(client_); }, 15s));
  auto timed = write_until_failure(plain, false);
  ASSERT_TRUE(qel::test::wait_until([&] { return queued(*other_client); }, 15s));
  ASSERT_EQ(timed.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(timed.get().kind, platform::IoKind::TimedOut);
  EXPECT_FALSE(patient->retired()) << "the patient write outlasted the bound";

  // Read what it wrote so far and more follows; then it is given up, and the connection
  // with it.
  std::vector<unsigned char> buf(1 << 20);
  const auto read_some = [&] {
    std::size_t n = 0;
    for (ssize_t got; (got = ::recv(client_.fd(), buf.data(), buf.size(), MSG_DONTWAIT)) > 0;) n += got;
    return n;
  };
  std::size_t drained = read_some();
  ASSERT_TRUE(qel::test::wait_until([&] { return (drained += read_some()) > 2 * 256 * 1024; }, 15s))
      << "the writes went on as the client read";
  EXPECT_FALSE(patient->retired());
  patient->give_up();
  ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
  EXPECT_NE(waiting.get().kind, platform::IoKind::TimedOut);
  EXPECT_TRUE(patient->retired());
}

TEST_F(BoundedConnTest, SkippedWhenGenerationMoved) {
  auto c = BoundedConn::make(server_, 1000ms);
  std::atomic<std::uint64_t> gen{2};
  auto r = c->write_if_current(wire::Envelope::make("x"), gen, 1);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, BoundedConn::WriteOutcome::Skipped);
  r = c->write_if_current(wire::Envelope::make("y"), gen, 2);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, BoundedConn::WriteOutcome::Written);
}

TEST_F(BoundedConnTest, TrailStopsAtItsBound) {
  auto c = BoundedConn::make(server_, 1000ms);
  for (int i = 0; i < 50; ++i) c->note_trail("note-number-" + std::to_string(i));
  auto l = c->label();
  auto pos = l.find("\u2026");
  ASSERT_NE(pos, std::string::npos);
  EXPECT_LE(pos - std::string("conn=").size() - std::to_string(c->id()).size() - 1, 240u);
}

std::size_t watchdog_threads() {
  std::size_t n = 0;
  for (const auto& t : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(t.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == "conn-watchdog") ++n;
  }
  return n;
}

// Every connection's writes are watched by the one watchdog thread, each against its own
// bound: a short bound armed after a long one still fires while the long one waits on.
TEST_F(BoundedConnTest, OneWatchdogBoundsEveryConnectionByItsOwnDeadline) {
  auto pair = [&]() -> std::pair<platform::LocalStream, platform::LocalStream> {
    auto c = client::ipc::connect_local_socket("qel-bc-test.sock");
    EXPECT_TRUE(c);
    auto s = listener_->accept();
    EXPECT_TRUE(s);
    return {*c, *s};
  };
  auto [long_client, long_server] = pair();
  auto [short_client, short_server] = pair();
  auto slow = BoundedConn::make(long_server, 60s);
  auto quick = BoundedConn::make(short_server, 300ms);
  std::vector<std::shared_ptr<BoundedConn>> idle;
  for (int i = 0; i < 6; ++i) idle.push_back(BoundedConn::make(server_, 1000ms));
  EXPECT_LE(watchdog_threads(), 1u);

  auto write_until_failure = [](const std::shared_ptr<BoundedConn>& c) {
    return std::async(std::launch::async, [c] {
      for (;;) {
        auto r = c->write(big());
        if (!r) return r.error();
      }
    });
  };
  auto queued = [](const platform::LocalStream& client) {
    int n = 0;
    return ::ioctl(client.fd(), FIONREAD, &n) == 0 && n > 0;
  };
  // The long write is in flight first, then the short one.
  auto long_write = write_until_failure(slow);
  ASSERT_TRUE(qel::test::wait_until([&] { return queued(long_client); }, 15s));
  auto short_write = write_until_failure(quick);
  ASSERT_EQ(short_write.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(short_write.get().kind, platform::IoKind::TimedOut);
  EXPECT_TRUE(quick->retired());
  EXPECT_FALSE(slow->retired());
  EXPECT_LE(watchdog_threads(), 1u);

  // The long one is still bounded by its own deadline only: draining its client lets it
  // go on, and ending the client ends it with an error that is no timeout.
  std::vector<unsigned char> sink(1 << 20);
  for (int i = 0; i < 8; ++i) (void)::recv(long_client.fd(), sink.data(), sink.size(), MSG_DONTWAIT);
  EXPECT_FALSE(slow->retired());
  long_client.shutdown_both();
  ASSERT_EQ(long_write.wait_for(20s), std::future_status::ready);
  EXPECT_NE(long_write.get().kind, platform::IoKind::TimedOut);
  // Connections that never wrote are untouched.
  for (auto& c : idle) EXPECT_FALSE(c->retired());
}

}  // namespace
