// Typing delivered messages into an idle session. Each session with a translation
// binary has one inject worker: it takes one message at a time, hands it to the
// binary as an `event`, and carries out the key commands it answers with by pushing
// bytes into the session's input queue. Around that it probes the terminal for
// readiness, holds the user's own keystrokes back while it types, checks that the
// typed head echoed (typing once more when it did not), respools what it could not
// deliver (once per message) and declares the binary faulted when it cannot commit,
// falls silent or cannot be written to.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/chan.hpp"
#include "daemon/sessions/output_ring.hpp"
#include "daemon/sessions/sessions.hpp"
#include "client/translation.hpp"

namespace qel::daemon {

// User input held back while an injection is in flight.
struct InputCapture {
  std::mutex mu;
  std::string bytes;
  bool capturing = false;

  // Appends and answers true while capturing; otherwise leaves the bytes to the caller.
  bool capture(std::string_view data);
  // Empties the buffer and starts capturing.
  void begin();
  // Hands what was held back to the queue, in order, and ends capturing; input that
  // arrives meanwhile is still captured and flushed.
  void flush(InputQueue& queue);
};

struct InjectRun;

// Where messages to type are handed over: a worker runs only while some wait, and
// once the last inbox is gone it closes the binary.
struct InjectInbox {
  platform::chan::Sender<std::string> sender;
  std::shared_ptr<InjectRun> run;

  InjectInbox() = default;
  InjectInbox(const InjectInbox&) = delete;
  InjectInbox& operator=(InjectInbox&& o) noexcept;
  ~InjectInbox();
  // Closed once the worker has given up (the binary faulted) or never started.
  platform::chan::SendResult try_send_value(std::string msg);
};

// One running translation binary of a session; a rebuild makes a new one.
struct TranslationHandle {
  InjectInbox inject;  // messages to type
  std::shared_ptr<InputCapture> capture;
  std::shared_ptr<client::TranslationChild> child;
  std::shared_ptr<std::atomic<bool>> faulted;  // set once, never cleared
};

namespace sessionhost {
struct InjectStart;
}

// A session's inject worker between messages: what it works on and what it remembers
// from one message to the next. `mu` guards `running`, `over` and the emptiness check
// that ends a run.
struct InjectRun {
  std::mutex mu;
  bool running = false;
  bool over = false;  // the binary faulted or was closed: no run starts again
  std::unique_ptr<sessionhost::InjectStart> start;
  bool verify_echo = false;
  std::set<std::string> respooled_once;
  std::uint32_t strikes = 0;
  bool probe_timed_out = false;

  // After a message was queued or the inbox went: starts a worker unless one runs.
  static void kick(const std::shared_ptr<InjectRun>& r);
};

namespace sessionhost {

// The worker's settings, each read when it is used.
std::chrono::milliseconds inject_settle();          // QEL_INJECT_SETTLE_MS, 400
std::chrono::milliseconds inject_commit_deadline(); // QEL_INJECT_COMMIT_DEADLINE_MS, 5000
std::size_t inject_text_chunk();                    // QEL_INJECT_TEXT_CHUNK, 256 (also for 0)
std::chrono::milliseconds inject_echo_window();     // QEL_INJECT_ECHO_MS, 1200
std::uint32_t inject_miss_strike_budget();          // QEL_INJECT_MISS_STRIKE_BUDGET, 3 (also for 0)

struct InjectStart {
  std::shared_ptr<InputQueue> input;
  std::shared_ptr<client::TranslationChild> child;
  std::shared_ptr<InputCapture> capture;
  platform::chan::Receiver<std::string> messages;
  platform::chan::Receiver<wire::KeyCmd> keys;
  std::shared_ptr<std::atomic<bool>> faulted;
  std::shared_ptr<std::atomic<std::uint32_t>> respawns;
  std::shared_ptr<SessionState> state;
  std::string endpoint;
};

// The worker's body over a run's messages: it types what is queued, one message at a
// time, and returns once the queue is empty; an internal failure faults the binary as
// "inject worker panicked".
void inject_thread_main(const std::shared_ptr<InjectRun>& run);

// Puts a message back into the endpoint's spool with an empty sender.
void respool_message(std::string_view endpoint, std::string_view text);

// Records the fault in info.json, sets the flag, logs and closes the child.
void fault_binary(std::string_view endpoint, std::atomic<bool>& faulted, client::TranslationChild& child,
                  std::string_view reason);

// Starts a session's translation child and its inject worker: init message, capture,
// inject channel. None (after a TRANSLATION_SPAWN_FAILED line) when the child does
// not start.
std::shared_ptr<TranslationHandle> start_translation_host(const std::vector<std::string>& argv,
                                                          const std::string& endpoint,
                                                          std::shared_ptr<InputQueue> input,
                                                          std::shared_ptr<std::atomic<std::uint32_t>> respawns,
                                                          std::shared_ptr<SessionState> state);

// Plugs `start`, else start_translation_host, into the broker's session start.
void install_translation_host(Broker& b, StartTranslation start = {});

}  // namespace sessionhost
}  // namespace qel::daemon
