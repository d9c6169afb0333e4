// Many `qel send` processes on node A at once into one endpoint of node B, each message
// marked with a token of its own, then a count of where every token ended up: the
// output of B's `qel ready` listener (every incarnation of it) or B's spool. A message
// reported SENT and found nowhere is lost; one found twice is a duplicate, unless it is
// the one message a killed listener had shown but not yet recorded, shown again (by the
// same msg-id) by a later start. Optionally B's listener, daemon or whole node is killed
// and restarted at random while the sends run. Shared by the process-level test and the
// loss bench.
#pragma once

#include <fcntl.h>
#include <signal.h>

#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "e2e/mesh/mesh_daemons.hpp"
#include "store/db/spool.hpp"

namespace qel::e2e::flood {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

enum class Kill : std::uint8_t { None, Listener, Daemon, Node };

struct Plan {
  int senders = 8;
  int per_sender = 500;
  std::string target;  // an endpoint on B
  bool live = false;   // B runs `qel ready target` for it
  Kill kill = Kill::None;
  int kill_every = 0;  // mean sends answered between kills; 0: an eighth of them all
};

struct Tally {
  int sent = 0;       // reported SENT(WAN)
  int not_sent = 0;   // reported anything else
  int unconfirmed = 0; // of those, told the far node never confirmed it (it may be there once)
  int lost = 0;       // SENT, found nowhere
  int duplicated = 0; // found more than once (SENT or not), but for the shown again
  int shown_again = 0; // shown once more by a start after the one killed with it in hand
  int found_unsent = 0; // reported not SENT, found once all the same
  int kills = 0;
  std::vector<std::string> lost_tokens;
  std::string first_other;  // the first answer that was not SENT
  std::string first_duplicate;  // the first token found twice, with where each copy was
};

// `qel ready id` on `node`, its standard output appended to one file across restarts,
// each start marked by a line of kStartMark.
inline constexpr std::string_view kStartMark = "--- listener started";

class Listener {
 public:
  Listener(const MeshNode& node, std::string id, fs::path out) : node_(node), id_(std::move(id)), out_(std::move(out)) {}
  ~Listener() { kill(); }

  bool start() {
    platform::Fd out(::open(out_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    auto err_path = out_;
    err_path += ".err";
    platform::Fd err(::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!out || !err) return false;
    const std::string mark = std::string(kStartMark) + "\n";
    if (::write(out.get(), mark.data(), mark.size()) != static_cast<ssize_t>(mark.size())) return false;
    auto o = node_.command({"ready", id_});
    o.stdout_fd = out.get();
    o.stderr_fd = err.get();
    o.null_stdio = true;
    auto child = platform::spawn(o);
    if (!child) return false;
    proc_.emplace(std::move(*child));
    return eventually([&] { return slurp(err_path).find("READY:" + id_) != std::string::npos; }, 30s);
  }
  void kill() {
    if (!proc_) return;
    (void)proc_->signal(SIGKILL);
    (void)proc_->wait();
    proc_.reset();
  }
  std::string output() const { return slurp(out_); }

 private:
  const MeshNode& node_;
  std::string id_;
  fs::path out_;
  std::optional<platform::ChildProcess> proc_;
};

inline std::string token(int sender, int index) {
  return "[f" + std::to_string(sender) + "." + std::to_string(index) + "]";
}

// Where each token was shown: the listener's start (0 for the first) and the msg-id of
// each copy, in order.
struct Shown {
  int start = 0;
  std::string msg_id;
};
inline std::map<std::string, std::vector<Shown>> shown_tokens(const std::string& out) {
  std::map<std::string, std::vector<Shown>> at;
  int start = -1;
  std::size_t pos = 0;
  while (pos < out.size()) {
    auto nl = out.find('\n', pos);
    const std::string_view line(out.data() + pos, (nl == std::string::npos ? out.size() : nl) - pos);
    pos = nl == std::string::npos ? out.size() : nl + 1;
    if (line.starts_with(kStartMark)) {
      ++start;
      continue;
    }
    const auto open = line.find("[f");
    const auto close = open == std::string_view::npos ? open : line.find(']', open);
    if (close == std::string_view::npos) continue;
    std::string id;
    if (auto m = line.find("msg-id=\""); m != std::string_view::npos) {
      const auto end = line.find('"', m + 8);
      if (end != std::string_view::npos) id = std::string(line.substr(m + 8, end - m - 8));
    }
    at[std::string(line.substr(open, close - open + 1))].push_back({start, std::move(id)});
  }
  return at;
}

inline std::size_t count_of(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + needle.size())) ++n;
  return n;
}

// Runs the plan from A into B. `dir` holds the listener's output. B must be up (and A).
inline Tally run(MeshNode& a, MeshNode& b, const Plan& plan, const fs::path& dir) {
  Tally t;
  std::optional<Listener> listener;
  const auto out = dir / ("listen-" + plan.target + ".out");
  if (plan.live) {
    listener.emplace(b, plan.target, out);
    if (!listener->start()) {
      t.first_other = "the listener did not start";
      return t;
    }
  }

  std::mutex m;
  struct Result {
    std::string token;
    bool sent = false;
    bool unconfirmed = false;
  };
  std::vector<Result> results;
  std::atomic<int> running{plan.senders};
  std::atomic<int> answered{0};
  std::vector<std::thread> senders;
  for (int s = 0; s < plan.senders; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < plan.per_sender; ++i) {
        const auto tok = token(s, i);
        auto r = run_child(a.command({"send", plan.target + "@nodeB", "--from", "flood" + std::to_string(s)}),
                           {"message " + tok, false, true}, 60s);
        const bool sent = r.code == 0 && r.err.find("SENT(WAN):") != std::string::npos;
        const bool unconfirmed = !sent && (r.err.find("WAN_PEER_SILENT:") != std::string::npos ||
                                           r.err.find("WAN_UNCONFIRMED:") != std::string::npos);
        std::lock_guard g(m);
        results.push_back({tok, sent, unconfirmed});
        ++answered;
        if (!sent && !unconfirmed && t.first_other.empty())
          t.first_other = "code " + std::to_string(r.code) + ": " + r.err + r.trouble;
      }
      --running;
    });
  }

  // The chaos, until the senders are done; each victim is brought back at once. The
  // first kill comes once a quarter of the sends are answered, so even a short run has
  // sends on both sides of one.
  // Kills are paced by the sends answered, not by the clock, so a loaded machine still
  // has sends on both sides of each.
  const int total = plan.senders * plan.per_sender;
  const int every = plan.kill_every > 0 ? plan.kill_every : std::max(2, total / 8);
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> gap(std::max(1, every / 2), std::max(1, every * 3 / 2));
  int next_kill = total / 4;
  while (plan.kill != Kill::None && running.load() > 0) {
    (void)eventually([&] { return running.load() == 0 || answered.load() >= next_kill; }, 600s, 5ms);
    if (running.load() == 0) break;
    next_kill = answered.load() + gap(rng);
    ++t.kills;
    std::string why;
    switch (plan.kill) {
      case Kill::Listener:
        if (listener) {
          listener->kill();
          (void)listener->start();
        }
        break;
      case Kill::Daemon:
        if (b.proc) (void)b.proc->signal(SIGKILL);
        if (b.proc) (void)b.proc->wait();
        b.proc.reset();
        (void)b.start(&why);
        break;
      case Kill::Node:
        if (listener) listener->kill();
        test::kill_processes_with_env("QEL_HOME=" + b.home.string());
        kill_and_reap(b.proc);
        (void)b.start(&why);
        if (listener) (void)listener->start();
        break;
      case Kill::None: break;
    }
  }
  for (auto& th : senders) th.join();
  // What a killed listener left in the spool is shown by the next one, or stays there.
  if (listener) {
    listener->kill();
    (void)listener->start();
    (void)eventually([&] {
      auto rows = store::spool::list_undelivered(b.endpoint_dir(plan.target));
      return rows && rows->empty();
    }, 30s);
    listener->kill();
  }

  const std::string out_text = listener ? listener->output() : std::string();
  const auto shown = shown_tokens(out_text);
  std::string found = out_text;
  if (auto rows = store::spool::list_undelivered(b.endpoint_dir(plan.target)))
    for (const auto& r : *rows) found += r.body + "\n";
  // A killed listener may leave the one message it had shown, but not yet recorded as
  // taken, to be shown again by a later start (the next, or the one a sender's retry
  // reaches after its node came back): at most one for each start.
  std::set<int> left_in_hand;
  for (const auto& [tok, sent, unconfirmed] : results) {
    auto n = count_of(found, tok);
    if (auto it = shown.find(tok); n == 2 && it != shown.end() && it->second.size() == 2) {
      const Shown& first = it->second[0];
      const Shown& again = it->second[1];
      if (!first.msg_id.empty() && first.msg_id == again.msg_id && again.start > first.start &&
          left_in_hand.insert(first.start).second) {
        ++t.shown_again;
        n = 1;
      }
    }
    if (sent) ++t.sent;
    else ++t.not_sent;
    if (unconfirmed) ++t.unconfirmed;
    if (sent && n == 0) {
      ++t.lost;
      if (t.lost_tokens.size() < 10) t.lost_tokens.push_back(tok);
    }
    if (n > 1 && ++t.duplicated == 1) {
      t.first_duplicate = tok + " " + std::to_string(n) + " times; shown by start (msg-id):";
      if (auto it = shown.find(tok); it != shown.end())
        for (const auto& c : it->second) t.first_duplicate += " " + std::to_string(c.start) + " (" + c.msg_id + ")";
    }
    if (!sent && n == 1) ++t.found_unsent;
  }
  return t;
}

}  // namespace qel::e2e::flood
