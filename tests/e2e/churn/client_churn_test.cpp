// Clients of one real daemon that come and go by the thousand, as a dashboard or an
// orchestrator that reconnects does: each takes what it holds in the daemon (a
// descriptor, a watch, a thread, a place in a list) and gives it back as it goes, so
// the daemon's descriptors come back to where they began and its web front answers.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/brain_client.hpp"
#include "client/brain_requests.hpp"
#include "client/digesthub/digest_hub.hpp"
#include "client/daemon_control.hpp"
#include "client/ipc.hpp"
#include "client/pipe_names.hpp"
#include "client/serve_host.hpp"
#include "e2e/e2e_home.hpp"
#include "e2e/home_test.hpp"
#include "platform/clock.hpp"
#include "support/loopback_http.hpp"
#include "wire/codec/codec_util.hpp"
#include "wire/local/envelope.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qel::e2e::slurp;

// The issue's number of clients, and how many are held open at once.
constexpr int kClients = 1000;
constexpr int kAtOnce = 50;
// What a daemon may hold more after the churn than before it: a thread's or a
// connection's descriptor in passing.
constexpr std::size_t kFew = 4;

// A connection to the daemon's broker whose reads can carry a deadline.
std::optional<qel::client::BrokerClient> broker() {
  auto c = qel::client::BrokerClient::connect_polled(qel::client::broker_socket_name(), qel::platform::clock::now_ms(),
                                                     std::nullopt);
  EXPECT_TRUE(c) << c.error().text;
  if (!c) return std::nullopt;
  return std::move(*c);
}

class ClientChurn : public qel::e2e::ExportedHomeTest {
 protected:
  ClientChurn() : ExportedHomeTest("qel-churn") {}

  std::map<std::string, std::string> env() const override {
    auto e = t_.env();
    e["QEL_TEST_EPHEMERAL_ADVISORY_PORTS"] = "1";
    return e;
  }

  void SetUp() override {
    ExportedHomeTest::SetUp();
    if (HasFatalFailure()) return;
    spawn_daemon();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(qel::e2e::eventually(
        [] {
          return static_cast<bool>(qel::client::ipc::connect_local_socket(qel::client::broker_socket_name())) &&
                 qel::client::is_running() && qel::client::servehost::query_docs_port(qel::client::seed_socket_name());
        },
        60s))
        << log();
    // The brain's own start is over before any count is taken.
    ASSERT_TRUE(qel::e2e::eventually([&] { return fs::exists(home_ / "brain.ready"); }, 60s)) << log();
    ASSERT_TRUE(qel::e2e::eventually(qel::e2e::daemon_network_up, 60s)) << log();
  }

  std::size_t fds() const {
    std::size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it("/proc/" + std::to_string(daemon_->pid()) + "/fd", ec), end; !ec && it != end;
         it.increment(ec))
      ++n;
    return n;
  }

  // The owner's request to the docs listener gets an answer (any status).
  bool front_answers() const {
    auto port = qel::client::servehost::query_docs_port(qel::client::seed_socket_name());
    return port && qel::test::loopback_get(*port, "/", 30s).status != 0;
  }

  // While a round of clients is open the daemon holds a descriptor for each: the
  // count sees what the clients take (less the few `before` may have held in passing).
  void held(std::size_t before) const {
    EXPECT_TRUE(qel::e2e::eventually([&] { return fds() + kFew >= before + kAtOnce; }, 30s))
        << fds() << " descriptors open in the daemon with " << kAtOnce << " clients, " << before << " before";
  }

  // kClients connections to the broker, kAtOnce open at a time, each given `take`
  // before its round goes.
  void broker_churn(std::size_t before, const std::function<void(qel::client::BrokerClient&, int)>& take) const {
    for (int done = 0; done < kClients; done += kAtOnce) {
      std::vector<qel::client::BrokerClient> open;
      for (int i = 0; i < kAtOnce; ++i) {
        auto c = broker();
        if (!c) return;
        open.push_back(std::move(*c));
        take(open.back(), done + i);
      }
      if (done == 0) held(before);
    }
  }

  // After the churn: the descriptors come back to within a few of `before`, and the
  // front still answers.
  void expect_given_back(std::size_t before, std::chrono::seconds bound = 60s) const {
    EXPECT_TRUE(qel::e2e::eventually([&] { return fds() <= before + kFew; }, bound))
        << fds() << " descriptors open in the daemon, " << before << " before the churn";
    EXPECT_TRUE(front_answers());
  }

  // An endpoint whose digest is one turn and never changes.
  void calm_endpoint(const std::string& id) const {
    const auto perch = home_ / "vunery" / id;
    fs::create_directories(perch);
    std::ofstream(perch / "info.json") << R"({"id":")" << id << R"(","started":"0","state":"online","pid":1})";
    std::ofstream(perch / "digest.log") << R"({"role":"input","text":"hello"})" << "\n";
    std::ofstream(perch / ".idle");
  }
};

// A follow over the digest pipe itself, read to its first update.
qel::platform::LocalStream pipe_follow(const std::string& id) {
  auto s = qel::client::digesthub::dial(qel::client::digest_socket_name());
  EXPECT_TRUE(s) << s.error().text;
  if (!s) return {};
  qel::wire::msg::DigestSubscribeReq req;
  req.id = id;
  EXPECT_TRUE(qel::client::ipc::write_envelope(*s, qel::wire::envelope_of(req)));
  auto first = qel::client::ipc::read_envelope(*s);
  EXPECT_TRUE(first && first->kind == "digest_delta");
  return std::move(*s);
}

// `qel endpoint digest <id> --follow`, its standard output in `out`.
std::optional<qel::platform::ChildProcess> cli_follow(const std::string& id, const fs::path& out,
                                                      const std::map<std::string, std::string>& env) {
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::nullopt;
  auto o = qel::e2e::qel_options({"endpoint", "digest", id, "--follow", "--json"}, env, qel::e2e::session_vars());
  o.stdout_fd = fd;
  o.null_stdio = true;
  std::optional<qel::platform::ChildProcess> child;
  if (auto c = qel::platform::spawn(o)) child.emplace(std::move(*c));
  ::close(fd);
  return child;
}

// Followers of an endpoint whose digest never changes come and go: some are the real
// command ended by SIGTERM once it has shown the digest, the rest the pipe's own
// client, which hangs up after the first update.
TEST_F(ClientChurn, DigestFollowsOfAnUnchangingEndpoint) {
  calm_endpoint("calm");
  (void)pipe_follow("calm");
  ASSERT_TRUE(front_answers());
  const std::size_t before = fds();

  constexpr int kByCommand = 100;
  constexpr int kCommandsAtOnce = 25;
  for (int round = 0; round < kByCommand / kCommandsAtOnce; ++round) {
    std::vector<std::optional<qel::platform::ChildProcess>> followers;
    std::vector<fs::path> outs;
    for (int i = 0; i < kCommandsAtOnce; ++i) {
      outs.push_back(root_ / ("follow-" + std::to_string(i) + ".out"));
      followers.push_back(cli_follow("calm", outs.back(), env()));
      ASSERT_TRUE(followers.back());
    }
    for (auto& out : outs)
      EXPECT_TRUE(qel::e2e::eventually([&] { return slurp(out).find("\"hello\"") != std::string::npos; }, 60s))
          << "a follower never showed the digest: " << slurp(out);
    for (auto& f : followers) (void)f->signal(SIGTERM);
    for (auto& f : followers) {
      auto st = f->wait_for(30s);
      if (!st || !*st) qel::e2e::kill_and_reap(f);
    }
  }
  for (int done = kByCommand; done < kClients; done += kAtOnce) {
    std::vector<qel::platform::LocalStream> open;
    for (int i = 0; i < kAtOnce; ++i) open.push_back(pipe_follow("calm"));
    if (done == kByCommand) held(before);
  }
  expect_given_back(before);
}

// Reads frames until one of `kind`; false when none came in time.
bool frame_of(qel::client::BrokerClient& c, std::string_view kind) {
  const auto end = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    auto f = c.read_frame(end);
    if (!f) return false;
    if (f->kind == kind) return true;
  }
}

// Watchers and drivers of a hosted session come and go; every tenth takes the
// control lease, which displaces the one before it.
TEST_F(ClientChurn, ViewersAndControllersOfAHostedSession) {
  auto host_conn = broker();
  ASSERT_TRUE(host_conn);
  auto& host = *host_conn;
  qel::wire::msg::SpawnReq spawn;
  spawn.program = "/bin/sh";
  spawn.args = {"-c", "exec sleep 300"};
  spawn.rows = 24;
  spawn.cols = 80;
  auto spawned = qel::client::spawn_session(host, spawn);
  ASSERT_TRUE(spawned) << spawned.error().text;
  const auto id = spawned->session_id;
  auto attach = [&](qel::client::BrokerClient& c, int i) {
    const auto intent = i % 10 ? qel::wire::msg::AttachIntent::Viewer : qel::wire::msg::AttachIntent::Control;
    EXPECT_TRUE(qel::client::subscribe(c, id, 0, intent, 0, std::nullopt, std::nullopt, false));
    EXPECT_TRUE(frame_of(c, qel::wire::msg::SubscribedReply::kind)) << "client " << i;
  };
  {
    auto warm_conn = broker();
  ASSERT_TRUE(warm_conn);
  auto& warm = *warm_conn;
    attach(warm, 0);
  }
  ASSERT_TRUE(front_answers());
  const std::size_t before = fds();
  broker_churn(before, attach);
  expect_given_back(before);
}

// Subscribers of the node's presence feed and of a stream's bytes come and go. The
// broker answers neither subscription, so each asks for the status behind it and
// goes once that answer is in: the subscription was taken by then.
TEST_F(ClientChurn, PresenceAndStreamSubscribers) {
  auto opener_conn = broker();
  ASSERT_TRUE(opener_conn);
  auto& opener = *opener_conn;
  auto dialed = qel::client::net_dial_loopback(opener);
  ASSERT_TRUE(dialed) << dialed.error().text;
  auto opened = qel::client::net_stream_open(opener, dialed->conn_id, 0, std::nullopt, {});
  ASSERT_TRUE(opened) << opened.error().text;
  auto subscribe = [&](qel::client::BrokerClient& c, int i) {
    if (i % 2)
      EXPECT_TRUE(c.request(qel::wire::msg::NetPresenceSubscribeReq{0}));
    else
      EXPECT_TRUE(c.request(qel::wire::msg::NetStreamSubscribeReq{opened->stream_id, 0}));
    EXPECT_TRUE(c.request(qel::wire::msg::NetStatusReq{}));
    EXPECT_TRUE(frame_of(c, qel::wire::msg::NetStatusReply::kind)) << "client " << i;
  };
  for (int i = 0; i < 2; ++i) {
    auto warm_conn = broker();
  ASSERT_TRUE(warm_conn);
  auto& warm = *warm_conn;
    subscribe(warm, i);
  }
  ASSERT_TRUE(front_answers());
  const std::size_t before = fds();
  broker_churn(before, subscribe);
  expect_given_back(before);
}

// Clients of the web front that go before their request is whole: one that never
// writes, one that sends half a head, one that sends a whole request and goes without
// reading the answer.
TEST_F(ClientChurn, WebFrontClientsThatGoMidRequest) {
  auto port = qel::client::servehost::query_docs_port(qel::client::seed_socket_name());
  ASSERT_TRUE(port);
  ASSERT_TRUE(front_answers());
  const std::size_t before = fds();
  const std::string heads[] = {"", "GET / HTTP/1.1\r\nHost: local", "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"};
  for (int done = 0; done < kClients; done += kAtOnce) {
    std::vector<int> open;
    for (int i = 0; i < kAtOnce; ++i) {
      const int fd = qel::test::loopback_connect(*port, 30s);
      ASSERT_GE(fd, 0);
      const auto& head = heads[(done + i) % 3];
      if (!head.empty()) {
        EXPECT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
      }
      open.push_back(fd);
    }
    if (done == 0) held(before);
    for (int fd : open) ::close(fd);
  }
  expect_given_back(before);
}

// Waiters for a peer's stream to bring bytes (the dispatcher's wait, up to a minute)
// that hang up mid-wait: each gives its thread and socket back as it goes. A waiter
// that stays, asked before all of them, is still unanswered once they are back, so
// none was held to its wait's end.
TEST_F(ClientChurn, StreamArrivalWaitersThatGoMidWait) {
  auto wait = [](qel::client::BrokerClient& c) {
    // Past any count the node will reach: the wait holds for the broker's whole bound.
    EXPECT_TRUE(c.request(qel::wire::msg::NetStreamsWaitReq{std::uint64_t{1} << 62, 3'600'000}));
  };
  auto stays_conn = broker();
  ASSERT_TRUE(stays_conn);
  auto& stays = *stays_conn;
  wait(stays);
  ASSERT_TRUE(front_answers());
  const std::size_t before = fds();
  broker_churn(before, [&](qel::client::BrokerClient& c, int) { wait(c); });
  expect_given_back(before, 120s);
  EXPECT_FALSE(stays.read_frame(std::chrono::steady_clock::now()))
      << "the waiter asked first was answered before the others' descriptors came back";
}

// Clients of the daemon's other pipes (seed, drive, tunnel, service) that connect,
// greet and go without a request: each connection's thread and socket go with it.
TEST_F(ClientChurn, ClientsOfTheOtherPipesThatGoUnasked) {
  const std::string pipes[] = {qel::client::seed_socket_name(), qel::client::drive_socket_name(),
                               qel::client::tunnel_socket_name(), qel::client::service_socket_name()};
  for (const auto& pipe : pipes) ASSERT_TRUE(qel::client::ipc::dial_local_server(pipe)) << pipe << " answers";
  ASSERT_TRUE(front_answers());
  // Once for all four: each pipe's churn comes back to where the first began.
  const std::size_t before = fds();
  for (const auto& pipe : pipes) {
    SCOPED_TRACE(pipe);
    for (int done = 0; done < kClients; done += kAtOnce) {
      std::vector<qel::platform::LocalStream> open;
      for (int i = 0; i < kAtOnce; ++i) {
        auto s = qel::client::ipc::dial_local_server(pipe);
        ASSERT_TRUE(s) << s.error().text;
        open.push_back(std::move(*s));
      }
      if (done == 0) held(before);
    }
    expect_given_back(before);
  }
}

}  // namespace
