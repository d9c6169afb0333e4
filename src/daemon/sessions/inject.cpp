#include "daemon/sessions/inject.hpp"

#include <cstdlib>
#include <thread>
#include <variant>

#include "platform/decimal.hpp"
#include "platform/fs/fs.hpp"
#include "platform/host.hpp"
#include "platform/local_socket.hpp"
#include "platform/settings.hpp"
#include "platform/threads.hpp"
#include "proto/oneline.hpp"
#include "proto/overload.hpp"
#include "store/perch/info_json.hpp"
#include "store/perch/perch.hpp"
#include "store/db/spool.hpp"
#include "term/readiness.hpp"

namespace qel::daemon {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

bool InputCapture::capture(std::string_view data) {
  std::lock_guard g(mu);
  if (!capturing) return false;
  bytes.append(data);
  return true;
}

void InputCapture::begin() {
  std::lock_guard g(mu);
  bytes.clear();
  capturing = true;
}

void InputCapture::flush(InputQueue& queue) {
  for (;;) {
    std::string taken;
    {
      std::lock_guard g(mu);
      taken.swap(bytes);
      if (taken.empty()) {
        capturing = false;
        return;
      }
    }
    (void)queue.push(std::move(taken));
  }
}

void InjectRun::kick(const std::shared_ptr<InjectRun>& r) {
  {
    std::lock_guard g(r->mu);
    if (r->running || r->over || !r->start) return;
    r->running = true;
  }
  // A run ends with the messages that wait, each bounded by the settle, commit and echo deadlines.
  if (!platform::threads::process_crew().start("inject-worker", [r] { sessionhost::inject_thread_main(r); }))
    sessionhost::inject_thread_main(r);  // late rather than lost
}

InjectInbox& InjectInbox::operator=(InjectInbox&& o) noexcept {
  if (this != &o) {
    InjectInbox old;
    old.sender = std::move(sender);
    old.run = std::move(run);
    sender = std::move(o.sender);
    run = std::move(o.run);
  }
  return *this;
}

InjectInbox::~InjectInbox() {
  sender = platform::chan::Sender<std::string>{};
  if (run) InjectRun::kick(run);  // the worker sees the inbox gone and closes the binary
}

platform::chan::SendResult InjectInbox::try_send_value(std::string msg) {
  auto r = sender.try_send_value(std::move(msg));
  if (r == platform::chan::SendResult::Sent && run) InjectRun::kick(run);
  return r;
}

namespace sessionhost {

namespace {

namespace settings = platform::settings;

std::chrono::milliseconds ms_setting(settings::Key k) {
  return std::chrono::milliseconds(static_cast<std::int64_t>(settings::decimal(k)));
}

}  // namespace

std::chrono::milliseconds inject_settle() { return ms_setting(settings::Key::InjectSettleMs); }
std::chrono::milliseconds inject_commit_deadline() { return ms_setting(settings::Key::InjectCommitDeadlineMs); }
std::chrono::milliseconds inject_echo_window() { return ms_setting(settings::Key::InjectEchoMs); }

std::size_t inject_text_chunk() { return static_cast<std::size_t>(settings::decimal(settings::Key::InjectTextChunk)); }

std::uint32_t inject_miss_strike_budget() {
  return static_cast<std::uint32_t>(settings::decimal(settings::Key::InjectMissStrikeBudget));
}

void respool_message(std::string_view endpoint, std::string_view text) {
  auto r = store::spool::enqueue(store::perch::endpoint_dir(endpoint), "", text);
  if (!r)
    proto::oneline::emit("TRANSLATION_FAULT_RESPOOL:" + std::string(endpoint) + ": failed to re-spool (" +
                         r.error().text() + ") — message dropped");
}

void fault_binary(std::string_view endpoint, std::atomic<bool>& faulted, client::TranslationChild& child,
                  std::string_view reason) {
  (void)store::info_json::set_translation_fault(store::perch::endpoint_dir(endpoint), std::string(reason));
  faulted.store(true);
  proto::oneline::emit("TRANSLATION_FAULT: " + std::string(reason) +
                       " — terminating binary; idle messages spool until a respawn or a working binary");
  client::translation::close_child(child);
}

namespace {

enum class Outcome : std::uint8_t { Delivered, HeadLost, CommitMiss, OutputEnded, NotWritable };

class Worker {
 public:
  explicit Worker(InjectRun& r) : r_(r), s_(*r.start) {}

  // Types the queued messages; false once the worker is over for good (the binary
  // faulted or its inbox is gone), true when the queue ran empty.
  bool run() {
    for (;;) {
      std::optional<std::string> msg;
      {
        std::lock_guard g(r_.mu);
        std::optional<std::string> got;
        auto w = s_.messages.recv_until(Clock::now(), got);
        if (w == platform::chan::Receiver<std::string>::Wait::Empty) {
          r_.running = false;
          return true;
        }
        if (w == platform::chan::Receiver<std::string>::Wait::Closed) {
          r_.over = true;
        } else {
          msg = std::move(got);
        }
      }
      if (!msg) {
        client::translation::close_child(*s_.child);
        return false;
      }
      // Answers still queued belong to an earlier message.
      while (s_.keys.try_recv()) {
      }
      switch (attempt(*msg, 1)) {
        case Outcome::Delivered:
        case Outcome::HeadLost:
          r_.strikes = 0;
          s_.respawns->store(0);
          r_.respooled_once.erase(*msg);
          break;
        case Outcome::CommitMiss: {
          ++r_.strikes;
          auto budget = inject_miss_strike_budget();
          auto counts = std::to_string(r_.strikes) + "/" + std::to_string(budget);
          if (r_.respooled_once.contains(*msg)) {
            proto::oneline::emit("TRANSLATION_COMMIT_MISS_DEADLETTER:" + s_.endpoint +
                                 ": envelope missed {commit} again after a prior respool (strike " + counts +
                                 ") — dead-lettered, NOT respooled again (reported non-delivery, not a silent drop)");
          } else {
            r_.respooled_once.insert(*msg);
            respool_message(s_.endpoint, *msg);
            proto::oneline::emit("TRANSLATION_COMMIT_MISS:" + s_.endpoint + ": no {commit} within deadline (strike " +
                                 counts + ") — binary preserved, envelope respooled once");
          }
          if (r_.strikes >= budget) {
            fault("no {commit} within INJECT_COMMIT_DEADLINE for the strike budget");
            return false;
          }
          break;
        }
        case Outcome::OutputEnded:
          respool_message(s_.endpoint, *msg);
          fault("binary stdout disconnected");
          return false;
        case Outcome::NotWritable:
          return false;
      }
    }
  }

 private:
  std::uint64_t next_seq() {
    auto g = repair_output_ring(*s_.state);
    return s_.state->next_seq;
  }

  void fault(std::string_view reason) { fault_binary(s_.endpoint, *s_.faulted, *s_.child, reason); }

  // Readiness from the terminal's own state, never by typing into it: a request
  // written into the input would reach the program as keystrokes. The terminal is
  // ready once its output has been quiet for a moment and its foreground process
  // sleeps waiting for input; the wait wakes on each new output chunk.
  void probe(bool first_attempt) {
    constexpr auto kQuiet = 15ms;  // no output for this long: the program is done printing
    constexpr auto kLook = 5ms;    // how often a quiet terminal's process is looked at again
    auto settle = inject_settle();
    auto deadline = Clock::now() + settle;
    auto pty = s_.input->pty.lock();
    auto& bell = s_.state->output_bell;
    bool ready = false;
    for (;;) {
      auto [rung, at] = bell.last();
      auto now = Clock::now();
      bool settled = rung == 0 || now - at >= kQuiet;
      if (settled) {
        auto waiting = pty ? term::pty::foreground_waiting_for_input(*pty) : std::nullopt;
        if (waiting.value_or(true)) {
          ready = true;
          break;
        }
      }
      if (now >= deadline) {
        proto::oneline::emit("INJECT_SETTLE_TIMEOUT:" + s_.endpoint + ": no PTY readiness echo within " +
                             std::to_string(settle.count()) + "ms — proceeding (echo-verify guards head loss)");
        break;
      }
      bell.wait_past(rung, std::min(deadline, settled ? now + kLook : at + kQuiet));
    }
    if (first_attempt) r_.probe_timed_out = !ready;
  }

  void push_text(const std::string& text) {
    std::size_t n = inject_text_chunk();
    if (text.size() <= n) {
      (void)s_.input->push(text);
      return;
    }
    for (std::size_t at = 0; at < text.size(); at += n) (void)s_.input->push(text.substr(at, n));
  }

  // Everything the terminal printed from `mark` on, oldest first.
  std::string output_since(std::uint64_t mark) {
    std::string out;
    auto g = repair_output_ring(*s_.state);
    for (const auto& c : s_.state->ring)
      if (c.seq >= mark) out += c.data;
    return out;
  }

  Outcome attempt(const std::string& msg, int n) {
    if (n == 2 || !r_.probe_timed_out) probe(n == 1);
    std::uint64_t mark = next_seq();
    s_.capture->begin();
    if (!client::translation::encode_message(*s_.child, client::translation::Message::event(msg))) {
      s_.capture->flush(*s_.input);
      respool_message(s_.endpoint, msg);
      fault("stdin write failed");
      return Outcome::NotWritable;
    }
    auto deadline = Clock::now() + inject_commit_deadline();
    std::string typed;
    enum class Step : std::uint8_t { Committed, Miss, Ended } step = Step::Miss;
    for (bool done = false; !done;) {
      if (Clock::now() >= deadline) break;
      std::optional<wire::KeyCmd> cmd;
      auto w = s_.keys.recv_until(deadline, cmd);
      if (w == platform::chan::Receiver<wire::KeyCmd>::Wait::Empty) break;
      if (w == platform::chan::Receiver<wire::KeyCmd>::Wait::Closed) {
        step = Step::Ended;
        break;
      }
      std::visit(proto::Overload{
                     [&](const wire::KeyCmd::Key& k) {
                       if (auto bytes = client::translation::key_sequence(k.key))
                         (void)s_.input->push(std::move(*bytes));
                     },
                     [&](const wire::KeyCmd::Text& t) {
                       typed += t.text;
                       push_text(t.text);
                     },
                     [&](const wire::KeyCmd::Delay& d) {
                       auto left = deadline - Clock::now();
                       auto want = std::chrono::milliseconds(
                           static_cast<std::int64_t>(std::min<std::uint64_t>(d.delay_ms, INT64_MAX / 2000000)));
                       if (left > Clock::duration::zero()) std::this_thread::sleep_for(std::min<Clock::duration>(want, left));
                     },
                     [&](const wire::KeyCmd::Commit&) {
                       step = Step::Committed;
                       done = true;
                     },
                 },
                 cmd->v);
    }
    s_.capture->flush(*s_.input);
    if (step == Step::Miss) return Outcome::CommitMiss;
    if (step == Step::Ended) return Outcome::OutputEnded;
    if (!r_.verify_echo || typed.empty()) return Outcome::Delivered;

    if (!platform::settings::on(platform::settings::Key::InjectForceEchoMiss)) {
      std::string_view head = std::string_view(typed).substr(0, std::min<std::size_t>(24, typed.size()));
      auto echo_deadline = Clock::now() + inject_echo_window();
      for (;;) {
        auto rung = s_.state->output_bell.last().first;  // before the look, so no chunk slips between
        std::string seen = output_since(mark);
        if (seen.size() >= head.size() && seen.find(head) != std::string::npos) return Outcome::Delivered;
        if (Clock::now() >= echo_deadline) {
          // A terminal that printed nothing at all gives no evidence of loss.
          if (seen.empty()) return Outcome::Delivered;
          break;
        }
        // Checks again on the next output, or after 40 ms at the latest.
        s_.state->output_bell.wait_past(rung, std::min(echo_deadline, Clock::now() + 40ms));
      }
    }
    if (n == 1) {
      proto::oneline::emit("INJECT_ECHO_MISS:" + s_.endpoint + ": typed head did not echo (attempt 1/2) — re-driving once");
      return attempt(msg, 2);
    }
    respool_message(s_.endpoint, msg);
    proto::oneline::emit("INJECT_HEAD_LOSS_SPOOL:" + s_.endpoint +
                         ": typed payload head did not echo after 2 attempts — re-spooled loud (delivered=false, "
                         "recoverable); frame integrity NOT confirmed");
    return Outcome::HeadLost;
  }

  InjectRun& r_;
  InjectStart& s_;
};

}  // namespace

void inject_thread_main(const std::shared_ptr<InjectRun>& run) {
  auto& start = *run->start;
  bool more = true;
  try {
    more = Worker(*run).run();
  } catch (...) {
    // Input held back by an injection cut short must still reach the terminal.
    try {
      start.capture->flush(*start.input);
    } catch (...) {
    }
    fault_binary(start.endpoint, *start.faulted, *start.child, "inject worker panicked");
    more = false;
  }
  if (more) return;
  // Over: what the worker held goes now, as when its thread ended; later messages
  // find the inbox closed.
  std::unique_ptr<InjectStart> gone;
  {
    std::lock_guard g(run->mu);
    run->over = true;
    run->running = false;
    gone = std::move(run->start);
  }
}

std::shared_ptr<TranslationHandle> start_translation_host(const std::vector<std::string>& argv,
                                                          const std::string& endpoint,
                                                          std::shared_ptr<InputQueue> input,
                                                          std::shared_ptr<std::atomic<std::uint32_t>> respawns,
                                                          std::shared_ptr<SessionState> state) {
  auto [key_tx, key_rx] = platform::chan::unbounded<wire::KeyCmd>();
  auto child = client::translation::spawn_child(argv, std::move(key_tx));
  if (!child) {
    proto::oneline::emit("TRANSLATION_SPAWN_FAILED:" + endpoint + ": " + child.error().text +
                         " — no idle PTY delivery; inbound spools (declare/repair the binary)");
    return nullptr;
  }
  (void)client::translation::encode_message(
      **child, client::translation::Message::init(endpoint, platform::host::machine_label().value_or("")));

  auto handle = std::make_shared<TranslationHandle>();
  handle->capture = std::make_shared<InputCapture>();
  handle->child = *child;
  handle->faulted = std::make_shared<std::atomic<bool>>(false);
  auto [msg_tx, msg_rx] = platform::chan::unbounded<std::string>();
  auto run = std::make_shared<InjectRun>();
  run->verify_echo = platform::settings::on(platform::settings::Key::InjectVerifyEcho) ||
                     platform::settings::on(platform::settings::Key::InjectForceEchoMiss);
  run->start = std::make_unique<InjectStart>(InjectStart{std::move(input), *child, handle->capture, std::move(msg_rx),
                                                         std::move(key_rx), handle->faulted, std::move(respawns),
                                                         std::move(state), endpoint});
  handle->inject.sender = std::move(msg_tx);
  handle->inject.run = std::move(run);
  return handle;
}

void install_translation_host(Broker& b, StartTranslation start) {
  session_hooks(b).start_translation = start ? std::move(start) : StartTranslation(start_translation_host);
}

}  // namespace sessionhost
}  // namespace qel::daemon
