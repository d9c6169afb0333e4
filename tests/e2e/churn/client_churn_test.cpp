// Clients of one real daemon that come and go by the thousand, as a dashboard or an
// orchestrator that reconnects does: each takes what it holds in the daemon (a
// descriptor, a watch, a thread, a place in a list) and gives it back as it goes, so
// the daemon's descriptors come back to where they began and its web front answers.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/digesthub/digest_hub.hpp"
#include "client/daemon_control.hpp"
#include "client/ipc.hpp"
#include "client/pipe_names.hpp"
#include "client/serve_host.hpp"
#include "e2e/e2e_home.hpp"
#include "e2e/home_test.hpp"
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

  // After the churn: the descriptors come back to within a few of `before`, and the
  // front still answers.
  void expect_given_back(std::size_t before) const {
    EXPECT_TRUE(qel::e2e::eventually([&] { return fds() <= before + kFew; }, 60s))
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
  }
  expect_given_back(before);
}

}  // namespace
