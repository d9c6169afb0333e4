// Nothing accepted is lost while the daemon crashes. Several senders (`qel send`
// processes) hand distinct messages to a live listener (`qel ready`), to an endpoint
// that has only its spool, and to an endpoint hosted by the daemon in mid-turn (so
// every send asks the broker first, and spools what it does not type), while the
// daemon (`qel node run`) is killed with SIGKILL and started again, over and over.
// The listener also stalls now and then until a sender has given up on its answer:
// stopped, or held writing a message out to a reader that has stopped reading.
// Every message whose verdict was SENT or QUEUED is then found exactly once: at the
// listener or in a spool; and no msg-id is printed twice by the listener, whose senders
// (eight at once, half of their messages for it) spool what they did not hear it take.
//
// QEL_CRASH_MESSAGES (per round) and QEL_CRASH_ROUNDS make it the longer run that
// scripts/crash-safety starts; each round prints accepted, found, lost and duplicated.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/daemon_control.hpp"
#include "e2e/e2e_home.hpp"
#include "live/live_home.hpp"
#include "platform/proc/process.hpp"
#include "proto/event.hpp"
#include "store/db/spool.hpp"
#include "store/perch/perch.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using qel::e2e::eventually;
using qel::e2e::Ran;
using qel::e2e::slurp;

constexpr const char* kLive = "crash-live";
constexpr const char* kSpool = "crash-spool";
constexpr const char* kHosted = "crash-hosted";
constexpr int kSenders = 8;

int setting(const char* name, int fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  int n = std::atoi(v);
  return n > 0 ? n : fallback;
}

enum class Verdict { Sent, Queued, Other };

struct Message {
  std::string target;
  std::string token;  // unique: "[r<round>.s<sender>.i<index>]"
  Verdict verdict = Verdict::Other;
  std::string answer;  // what the sender said, for a verdict that is neither
};

// How often `token` occurs in `text`.
std::size_t occurrences(const std::string& text, const std::string& token) {
  std::size_t n = 0;
  for (auto at = text.find(token); at != std::string::npos; at = text.find(token, at + token.size())) ++n;
  return n;
}

class CrashSafety : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(t_.made());
    t_.export_env(t_.env(), unset_env());
  }

  void TearDown() override {
    stop_listener();
    crash_daemon();
    t_.sweep();
  }

  static std::vector<std::string> unset_env() {
    auto v = qel::e2e::session_vars();
    for (const char* k : {"QEL_API_TOKEN", "QEL_SESSION_ID", "CLICOLOR_FORCE", "FORCE_COLOR"}) v.emplace_back(k);
    return v;
  }
  qel::platform::SpawnOptions options(std::vector<std::string> args) const {
    auto env = t_.env();
    env["NO_COLOR"] = "1";
    return qel::e2e::qel_options(std::move(args), env, unset_env());
  }

  void start_daemon() {
    auto o = options({"node", "run"});
    o.null_stdio = true;
    o.new_process_group = true;
    auto child = qel::platform::spawn(o);
    ASSERT_TRUE(child) << child.error().text;
    daemon_.emplace(std::move(*child));
    ASSERT_TRUE(eventually([] { return qel::client::is_running(); }, 30s))
        << slurp(t_.home / "logs" / "daemon.stderr.log");
  }
  void crash_daemon() {
    if (!daemon_) return;
    (void)daemon_->signal(SIGKILL);
    (void)daemon_->wait();
    daemon_.reset();
  }

  // `qel ready` for the live endpoint. Its standard output is a small pipe that a
  // reader copies to a file, and that the reader can stop emptying for a while (a slow
  // reader of the agent's output), so that the listener is held in the middle of
  // handing a message on.
  void start_listener() {
    listener_out_ = t_.root / "listener.out";
    listener_err_ = t_.root / "listener.err";
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    qel::platform::Fd from(ends[0]), to(ends[1]);
    (void)::fcntl(to.get(), F_SETPIPE_SZ, 4096);
    qel::platform::Fd out(::open(listener_out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    qel::platform::Fd err(::open(listener_err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(out && err);
    auto o = options({"ready", kLive});
    o.stdout_fd = to.get();
    o.stderr_fd = err.get();
    o.null_stdio = true;
    auto child = qel::platform::spawn(o);
    ASSERT_TRUE(child) << child.error().text;
    listener_.emplace(std::move(*child));
    to.reset();
    reader_ = std::thread([this, from = std::move(from), out = std::move(out)] {
      char buf[4096];
      for (;;) {
        {
          std::unique_lock g(hold_mu_);
          hold_cv_.wait(g, [&] { return !hold_; });
        }
        ssize_t n = ::read(from.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        if (::write(out.get(), buf, static_cast<std::size_t>(n)) != n) return;
      }
    });
    ASSERT_TRUE(eventually([&] { return slurp(listener_err_).find("READY:" + std::string(kLive)) != std::string::npos; }))
        << slurp(listener_err_);
  }
  // An endpoint hosted by the daemon whose session binds itself and never goes idle.
  void start_hosted() {
    qel::e2e::harness_adapter(t_, "sh", "\"$Q\" api bind \"$QEL_AGENT_ID\" 2>\"$1/bind.log\"\nexec /bin/sh -i\n", true);
    for (const char* verb : {"create", "start"}) {
      std::vector<std::string> args{"endpoint", verb, kHosted};
      if (std::string(verb) == "create") args.insert(args.end(), {"--adapter", "sh"});
      Ran r = qel::e2e::run_child(options(args), {}, 60s);
      ASSERT_EQ(r.code, 0) << verb << ": " << r.trouble << r.err;
    }
    ASSERT_TRUE(eventually([&] {
      return slurp(t_.root / "src/sh/bind.log").find("BOUND:" + std::string(kHosted)) != std::string::npos;
    })) << slurp(t_.root / "src/sh/bind.log");
  }

  void stop_listener() {
    if (!listener_) return;
    (void)listener_->signal(SIGKILL);
    (void)listener_->wait();
    listener_.reset();
    hold_output(false);
    if (reader_.joinable()) reader_.join();
  }
  void hold_output(bool hold) {
    {
      std::lock_guard g(hold_mu_);
      hold_ = hold;
    }
    hold_cv_.notify_all();
  }

  Message send_one(int round, int sender, int index) {
    Message m;
    const char* targets[] = {kLive, kSpool, kLive, kHosted};
    m.target = targets[index % 4];
    m.token = "[r" + std::to_string(round) + ".s" + std::to_string(sender) + ".i" + std::to_string(index) + "]";
    Ran r = qel::e2e::run_child(options({"send", m.target, "--from", "crash-s" + std::to_string(sender)}),
                                {.input = "message " + m.token + " from a sender"}, 60s);
    if (r.err.find("SENT:" + m.target + "\n") != std::string::npos) m.verdict = Verdict::Sent;
    else if (r.err.find("QUEUED:" + m.target + "\n") != std::string::npos) m.verdict = Verdict::Queued;
    else m.answer = "code " + std::to_string(r.code) + " " + r.trouble + ": " + r.err;
    return m;
  }

  std::string spool_text(const char* id) const {
    std::string all;
    if (auto rows = qel::store::spool::list_undelivered(qel::store::perch::endpoint_dir(id)))
      for (const auto& row : *rows) all += row.body + "\n";
    return all;
  }
  // How often the listener printed each msg-id; `plain` counts its messages without one.
  std::map<std::string, std::size_t> listener_msg_ids(std::size_t& plain) const {
    std::map<std::string, std::size_t> seen;
    plain = 0;
    std::istringstream in(slurp(listener_out_));
    for (std::string line; std::getline(in, line);) {
      auto e = qel::proto::event::parse_event(line);
      if (!e || e->type != std::optional<std::string>("msg")) continue;
      if (auto id = qel::proto::event::attr(*e, "msg-id")) ++seen[std::string(*id)];
      else ++plain;
    }
    return seen;
  }
  bool live_spool_empty() const {
    auto rows = qel::store::spool::list_undelivered(qel::store::perch::endpoint_dir(kLive));
    return rows && rows->empty();
  }

  qel::e2e::TempHome t_{"qel-crash"};
  std::optional<qel::platform::ChildProcess> daemon_, listener_;
  fs::path listener_out_, listener_err_;
  std::thread reader_;
  std::mutex hold_mu_;
  std::condition_variable hold_cv_;
  bool hold_ = false;
};

TEST_F(CrashSafety, EveryAcceptedMessageIsFoundOnceThroughDaemonCrashes) {
  const int per_round = setting("QEL_CRASH_MESSAGES", 300);
  const int rounds = setting("QEL_CRASH_ROUNDS", 1);
  make_perch(kSpool, false);
  start_daemon();
  start_listener();
  start_hosted();

  std::size_t total_accepted = 0, total_lost = 0, total_duplicated = 0, total_printed_twice = 0;
  for (int round = 0; round < rounds; ++round) {
    std::vector<Message> sent;
    std::mutex mu;
    std::atomic<int> next{0};
    std::atomic<bool> sending{true};
    std::atomic<int> live_queued{0};
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s)
      senders.emplace_back([&, s] {
        for (int i; (i = next.fetch_add(1)) < per_round;) {
          auto m = send_one(round, s, i);
          if (m.target == kLive && m.verdict == Verdict::Queued) ++live_queued;
          std::lock_guard g(mu);
          sent.push_back(std::move(m));
        }
      });
    // The daemon dies at unplanned moments while the messages flow, and comes back.
    int crashes = 0, stalls = 0;
    std::mt19937 rng(static_cast<std::uint32_t>(round) * 7919u + 17u);
    std::thread crasher([&] {
      while (sending.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50 + rng() % 250));
        if (!sending.load()) break;
        crash_daemon();
        ++crashes;
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 100));
        start_daemon();
        // Now and then the listener stalls until a sender has given up on its answer:
        // stopped (at most 3 s; stopped inside one of its spool writes, it holds the
        // spool's lock, and the senders wait for it to run again), or held writing a
        // message out while nobody reads its output, after it took the message and
        // before it answered.
        const auto stall = rng() % 3;
        if (stall < 2 && listener_) {
          const int before = live_queued.load();
          if (stall == 0) (void)listener_->signal(SIGSTOP);
          else hold_output(true);
          (void)eventually([&] { return live_queued.load() > before; }, stall == 0 ? 3s : 10s);
          if (stall == 0) (void)listener_->signal(SIGCONT);
          else hold_output(false);
          ++stalls;
        }
      }
    });
    for (auto& t : senders) t.join();
    sending.store(false);
    crasher.join();
    ASSERT_TRUE(daemon_);

    // Whatever was spooled for the live endpoint is drained by its listener.
    ASSERT_TRUE(eventually([&] { return live_spool_empty(); }, 30s)) << spool_text(kLive);
    std::size_t accepted = 0, found = 0, lost = 0, duplicated = 0, live_sent = 0, queued = 0;
    std::string report;
    auto count = [&](const Message& m) {
      return occurrences(slurp(listener_out_), m.token) + occurrences(spool_text(kLive), m.token) +
             occurrences(spool_text(kSpool), m.token) + occurrences(spool_text(kHosted), m.token);
    };
    // A message sent live was taken by the listener; its line follows at once.
    for (const auto& m : sent)
      if (m.verdict == Verdict::Sent) eventually([&] { return count(m) > 0; }, 10s);
    const std::string at_listener = slurp(listener_out_);
    const std::string spooled = spool_text(kLive) + spool_text(kSpool) + spool_text(kHosted);
    for (const auto& m : sent) {
      std::size_t n = occurrences(at_listener, m.token) + occurrences(spooled, m.token);
      if (m.verdict == Verdict::Other) {
        if (n > 1) report += m.token + " refused yet found " + std::to_string(n) + " times: " + m.answer + "\n";
        continue;
      }
      ++accepted;
      if (m.verdict == Verdict::Sent && m.target == kLive) ++live_sent;
      if (m.verdict == Verdict::Queued) ++queued;
      if (n == 1) ++found;
      else if (n == 0) ++lost, report += m.token + " to " + m.target + " lost\n";
      else ++duplicated, report += m.token + " to " + m.target + " found " + std::to_string(n) + " times\n";
    }
    // The listener's own count: one msg-id printed more than once, over every round so far.
    std::size_t plain = 0, printed_twice = 0;
    for (const auto& [id, n] : listener_msg_ids(plain))
      if (n > 1) ++printed_twice, report += "msg-id " + id + " printed " + std::to_string(n) + " times\n";
    std::cout << "round " << round << ": accepted " << accepted << " found " << found << " lost " << lost
              << " duplicated " << duplicated << " printed twice " << printed_twice - total_printed_twice << " (of "
              << sent.size() << " sent, " << live_sent << " taken live, " << crashes << " daemon crashes, " << stalls
              << " listener stalls)"
              << std::endl;
    EXPECT_EQ(sent.size(), static_cast<std::size_t>(per_round));
    EXPECT_EQ(lost, 0u) << report;
    EXPECT_EQ(duplicated, 0u) << report;
    EXPECT_EQ(printed_twice, 0u) << report;
    // Every message the listener printed carries its msg-id, which is what keeps it once.
    EXPECT_EQ(plain, 0u);
    EXPECT_EQ(report, "");
    // Both roads were taken, and the daemon did die meanwhile.
    EXPECT_GT(live_sent, 0u);
    EXPECT_GT(queued, 0u);
    EXPECT_GT(crashes, 0);
    // Nearly every send is accepted; the rest say why.
    std::size_t others = sent.size() - accepted;
    if (others > 0)
      for (const auto& m : sent)
        if (m.verdict == Verdict::Other) ADD_FAILURE() << m.token << ": " << m.answer;
    total_accepted += accepted;
    total_lost += lost;
    total_duplicated += duplicated;
    total_printed_twice = printed_twice;
  }
  std::cout << "total: accepted " << total_accepted << " found " << total_accepted - total_lost - total_duplicated
            << " lost " << total_lost << " duplicated " << total_duplicated << " printed twice " << total_printed_twice
            << std::endl;
}

}  // namespace
