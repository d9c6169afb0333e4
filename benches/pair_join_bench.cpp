// How long a machine takes to join a subnet on this machine's loopback: two real
// daemons (two state homes, relay disabled, one runtime directory so that the joiner
// finds the member through machine-local discovery), the member holding "lab".
// - command: `qel subnet join lab --code <code>` on the joiner, the whole process: the
//   rendezvous meet, the ceremony, the stores written, the code display;
// - request: the broker's pair-join with the member's address given, which skips the
//   meet: the ceremony and the stores alone.
// The joiner leaves the subnet between rounds (not timed). Prints the median of each.
// Run by hand:
//   build/pair_join_bench [rounds]      (10 by default)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "client/brain_client.hpp"
#include "client/brain_requests.hpp"
#include "client/pipe_names.hpp"
#include "e2e/e2e_home.hpp"
#include "e2e/mesh/pair_nodes.hpp"
#include "platform/clock.hpp"
#include "store/trust/subnet.hpp"
#include "wire/codec/codec_util.hpp"
#include "wire/local/msg_pair.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace msg = qel::wire::msg;
using qel::client::BrokerClient;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "pair_join_bench: %s\n", what.c_str());
  std::exit(1);
}

struct Machine {
  fs::path home;
  std::map<std::string, std::string> env;
  std::string broker() const { return "qel-daemon-broker-" + qel::client::socket_hash_of(home) + ".sock"; }
};

qel::e2e::Ran qel_run(const Machine& m, std::vector<std::string> args) {
  auto o = qel::e2e::qel_options(std::move(args), m.env, qel::e2e::session_vars());
  return qel::e2e::run_child(o, qel::e2e::Streams{std::nullopt, true, true}, 120s);
}

constexpr std::uint8_t kLabFill = 0x5a;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

class Pair {
 public:
  Pair() {
    if (!dir_.made()) die("no temporary directory");
    const fs::path run = dir_.path() / "run";
    fs::create_directories(run);
    ::chmod(run.c_str(), 0700);
    env_.set("XDG_RUNTIME_DIR", run.string());
    for (auto* m : {&member, &joiner}) {
      m->home = dir_.path() / (m == &member ? "member" : "joiner");
      fs::create_directories(m->home / "identity");
      std::ofstream(m->home / "daemon.json") << R"({"relay": "disabled"})";
      m->env = {{"QEL_HOME", m->home.string()}, {"XDG_RUNTIME_DIR", run.string()}, {"QEL_NTP_SERVER", "off"},
                {"NO_COLOR", "1"}};
    }
    auto lab = qel::e2e::subnet_with_seed("lab", kLabFill);
    if (!qel::store::subnet::save_store_at(member.home / "identity" / "subnet.json", {{lab}})) die("subnet store");
    for (auto* m : {&member, &joiner}) {
      if (auto r = qel_run(*m, {"node", "start"}); r.code != 0) die("node start: " + r.err);
      bool up = qel::e2e::eventually([&] {
        auto a = qel::e2e::daemon_node_address(m->broker());
        if (a && m == &member) member_addr = *a;
        return a.has_value();
      }, 60s);
      if (!up) die("the daemon of " + m->home.string() + " did not come up");
    }
  }
  ~Pair() {
    for (auto* m : {&member, &joiner}) qel::test::kill_processes_with_env("QEL_HOME=" + m->home.string());
  }

  void leave() {
    if (auto r = qel_run(joiner, {"subnet", "leave", "lab"}); r.code != 0) die("leave: " + r.err);
  }

  Machine member, joiner;
  qel::proto::json::JsonValue member_addr;

 private:
  qel::test::TempDir dir_{"qel-pairb"};
  qel::test::EnvGuard env_;
};

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  if (::geteuid() != 0) die("run as root: joining a subnet is an elevated command");
  Pair pair;

  std::vector<double> command;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    auto r = qel_run(pair.joiner, {"subnet", "join", "lab", "--code", qel::e2e::code_of(kLabFill)});
    double ms = ms_since(t0);
    if (r.code != 0) die("join: " + r.err);
    command.push_back(ms);
    pair.leave();
  }

  std::vector<double> request;
  for (int i = 0; i < rounds; ++i) {
    auto b = BrokerClient::cold_start_pump(pair.joiner.broker(), qel::platform::clock::now_ms(), 10s, true);
    if (!b) die("broker: " + b.error().text);
    nlohmann::ordered_json p{{"subnet", "lab"}, {"code", qel::e2e::code_of(kLabFill)}, {"responder_addr", pair.member_addr.get()}};
    auto t0 = Clock::now();
    if (!b->send_request("pair-join", qel::proto::json::JsonValue(p))) die("pair-join: not sent");
    std::optional<msg::PairJoinReply> reply;
    while (!reply) {
      auto f = b->read_frame(qel::client::Instant(Clock::now() + 120s));
      if (!f) die("pair-join: no answer");
      if (f->kind != "pair-joined") continue;
      auto r = qel::wire::read_msg<msg::PairJoinReply>(f->payload);
      if (!r) die("pair-join: " + r.error().text());
      reply = *r;
    }
    double ms = ms_since(t0);
    if (!reply->ok) die("pair-join: " + reply->detail);
    request.push_back(ms);
    pair.leave();
  }

  std::printf("join on loopback, median of %d\n", rounds);
  std::printf("  qel subnet join --code (meet + ceremony, whole process): %8.1f ms\n", median(command));
  std::printf("  pair-join request, member address given (ceremony only):  %8.1f ms\n", median(request));
  return 0;
}
