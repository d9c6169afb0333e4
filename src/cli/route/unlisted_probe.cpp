/*
 * Runs a probe on a worker thread and bounds how long the caller waits for its one-byte outcome.
 * The task is moved down the chain: run_wrapper applies its tracing flag, outer_wait starts the
 * worker and waits, and run_worker calls the probe. The two sides share a one-slot channel and,
 * when tracing, a progress cell.
 */
#include "cli/route/unlisted_probe.hpp"

#include "cli/route/driver.hpp"
#include "crypto/hex.hpp"
#include "crypto/random.hpp"
#include "platform/threads.hpp"
#include "store/db/probe.hpp"

namespace qel::cli::unlisted {

namespace probe = store::registry;

namespace {

std::string index_line(std::uint64_t index, const ProbeTask& t) {
  return "index=" + std::to_string(index) + " endpoint=" + t.endpoint + " node=" + t.node;
}

}  // namespace

std::string presence_label() {
  std::uint8_t b[6];
  crypto::random::fill(b);
  return "p-" + crypto::hex::lower(b);
}

Probe dial_probe(LinkFactory make_link) {
  // The link is made inside the call, so on the worker's thread and not when the Probe is built. A
  // null link counts as 0, the same as a failed dial.
  return [make_link = std::move(make_link)](const std::string& node, const std::string& check,
                                            const std::shared_ptr<const std::string>&,
                                            const std::string&) -> std::uint8_t {
    auto link = make_link();
    return link && driver::dial_probe(*link, node, check) ? 1 : 0;
  };
}

void run_worker(ProbeTask task, std::uint64_t index, bool tracing, ProgressCell progress,
                platform::chan::Sender<std::uint8_t> tx) {
  // Applies the setting that outer_wait read on its own thread and handed over.
  probe::ScopedProbeTracing scoped(tracing);
  if (progress) progress->store(1);
  std::uint8_t outcome = task.fallback;
  {
    auto stage = probe::probe_begin("unlisted.worker", "outer_cutoff_does_not_cancel");
    stage.line(index_line(index, task));
    const std::string label = task.kind == ProbeKind::Presence ? presence_label() : std::string();
    // An exception leaves the stage unwound and drops the sender unsent: the waiting side
    // then sees the worker gone and keeps its fallback.
    try {
      outcome = task.probe(task.endpoint, task.node, task.context, label);
    } catch (...) {
      return;
    }
    stage.end("outcome=returned producer=probe_returned");
  }
  task = ProbeTask{};  // the texts and the context go before the answer does
  if (progress) progress->store(2);
  // A receiver that has closed makes this something other than Sent; that only shows in the trace.
  const bool present = tx.try_send_value(outcome) == platform::chan::SendResult::Sent;
  auto exit_stage = probe::probe_begin("unlisted.producer_exit", "none");
  exit_stage.end(std::string("outcome=returned receiver_present=") + (present ? "true" : "false"));
}

qel::Result<std::uint8_t, std::string> outer_wait(std::chrono::nanoseconds budget, std::uint8_t fallback,
                                                  ProbeTask task) {
  const bool tracing = probe::probe_tracing();
  ProgressCell progress = tracing ? std::make_shared<std::atomic<std::uint8_t>>(0) : nullptr;
  const auto budget_ms = std::chrono::duration_cast<std::chrono::milliseconds>(budget).count();
  auto stage = probe::probe_begin("unlisted.outer_wait", "wall_recv_timeout");
  stage.line("budget_ms=" + std::to_string(budget_ms) + " producer=queued");

  // One slot is enough, as the worker sends at most one value, and it need not wait for the
  // receiver to be ready.
  auto [tx, rx] = platform::chan::bounded<std::uint8_t>(1);
  // Worked out now because the task is moved into the closure below.
  const std::uint64_t index = task.base + task.offset;
  // The probe's own reads are bounded, so the process may wait for a worker cut off here.
  auto started = platform::threads::process_crew().start(
      "", [task = std::move(task), index, tracing, progress, tx = std::move(tx)]() mutable {
        run_worker(std::move(task), index, tracing, std::move(progress), std::move(tx));
      });
  if (!started) return std::unexpected(std::string("failed to spawn thread"));

  std::optional<std::uint8_t> got;
  // The budget runs from here, after the start call, and on the steady clock, so a change of the
  // system time does not stretch or shorten it.
  const auto wait = rx.recv_until(std::chrono::steady_clock::now() + budget, got);
  // Closed before the result is judged, so an answer that comes later finds no receiver.
  rx.close();
  const char* how = wait == decltype(rx)::Wait::Item     ? "received"
                    : wait == decltype(rx)::Wait::Closed ? "producer_disconnected"
                                                         : "outer_timeout";
  stage.end(std::string("outcome=") + how + " budget_ms=" + std::to_string(budget_ms) +
            " producer_progress=" + std::to_string(progress ? progress->load() : 0) + " cutoff_is_completion=false");
  return got && wait == decltype(rx)::Wait::Item ? *got : fallback;
}

qel::Result<std::uint8_t, std::string> run_wrapper(ProbeTask task) {
  probe::ScopedProbeTracing scoped(task.tracing);
  const std::uint64_t index = task.base + task.offset;
  auto stage = probe::probe_begin("unlisted.wrapper", "per_probe_wall_wait");
  stage.line(index_line(index, task));
  // Both are copied out first, so that the call below reads nothing from a task it is also moving.
  const auto budget = task.budget;
  const auto fallback = task.fallback;
  auto outcome = outer_wait(budget, fallback, std::move(task));
  if (!outcome) return outcome;
  stage.end("outcome=returned index=" + std::to_string(index));
  return outcome;
}

}  // namespace qel::cli::unlisted
