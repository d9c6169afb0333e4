// One bounded question to another node, on a pair of threads: the wrapper waits for the
// answer no longer than its budget; the worker, left to the process at once, asks and
// runs to its end whatever happens, and an answer that comes too late is dropped. The endpoint list
// asks presence this way, subnet status whether a peer can be dialled.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "cli/route/daemon_link.hpp"
#include "platform/chan.hpp"
#include "platform/result.hpp"

namespace qel::cli::unlisted {

enum class ProbeKind : std::uint8_t { Presence, Dial };

// The worker's question: (endpoint, node, context, label) -> outcome. The label is a
// fresh "p-<12 hex>" for presence probes and empty for dial probes.
using Probe = std::function<std::uint8_t(const std::string& endpoint, const std::string& node,
                                         const std::shared_ptr<const std::string>& context, const std::string& label)>;

struct ProbeTask {
  ProbeKind kind = ProbeKind::Presence;
  std::string endpoint;  // presence: the endpoint asked about; dial: the node id
  std::string node;      // presence: the node to ask; dial: the dial probe's second text
  std::chrono::nanoseconds budget{0};
  std::shared_ptr<const std::string> context;  // presence: the asking endpoint
  std::uint64_t base = 0;
  std::uint64_t offset = 0;
  bool tracing = false;
  std::uint8_t fallback = 3;
  Probe probe;
};

// 0 queued, 1 entered, 2 returned; only made when tracing is on.
using ProgressCell = std::shared_ptr<std::atomic<std::uint8_t>>;

// The wrapper thread's body. Its error ("failed to spawn thread") means the worker could
// not start; the driver keeps the probe's fallback then.
qel::Result<std::uint8_t, std::string> run_wrapper(ProbeTask task);
// Starts the worker and waits at most `budget` for its answer; the fallback when none
// came (timeout, or the worker ended without sending).
qel::Result<std::uint8_t, std::string> outer_wait(std::chrono::nanoseconds budget, std::uint8_t fallback,
                                                  ProbeTask task);
// The worker thread's body: runs the probe, then offers its outcome on `tx`.
void run_worker(ProbeTask task, std::uint64_t index, bool tracing, ProgressCell progress,
                platform::chan::Sender<std::uint8_t> tx);

// The subnet status question: 1 when the node (the task's endpoint text, in hex) can be
// dialled and a stream carrying the task's node text goes through, else 0. Each probe
// makes its own link, so probes on several threads share nothing.
using LinkFactory = std::function<std::unique_ptr<driver::DaemonLink>()>;
Probe dial_probe(LinkFactory make_link = driver::system_link);

// "p-" and 12 lowercase hexadecimal digits of six fresh random bytes.
std::string presence_label();

}  // namespace qel::cli::unlisted
