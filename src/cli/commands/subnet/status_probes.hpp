// The per-peer probes of subnet status: each (endpoint, node) pair gets a thread of
// its own, and the caller joins them.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "store/db/probe.hpp"

namespace qel::cli {

struct StatusProbeJob {
  std::uint64_t index = 0;
  std::string endpoint;
  std::string node;
};
using StatusProbePair = std::pair<std::string, std::string>;  // (endpoint, node)
using StatusProbeThreads = std::vector<std::pair<std::uint64_t, std::thread>>;

// Numbers the pairs from `first_index`, traces each as queued and starts `run` on it.
// A thread that cannot be started joins those already running and fails with
// "failed to spawn thread".
std::expected<StatusProbeThreads, std::string> queue_status_probe_jobs(
    std::span<const StatusProbePair> pairs, std::uint64_t first_index, const store::registry::StageProbe& probe,
    const std::function<void(StatusProbeJob)>& run);

// Each thread gets its own copies of the texts and a handle of the shared state.
template <class State, class Run>
std::expected<StatusProbeThreads, std::string> queue_status_probes(std::span<const StatusProbePair> pairs,
                                                                   std::uint64_t first_index,
                                                                   std::shared_ptr<State> state,
                                                                   const store::registry::StageProbe& probe, Run run) {
  return queue_status_probe_jobs(pairs, first_index, probe,
                                 [state = std::move(state), run = std::move(run)](StatusProbeJob job) {
                                   run(std::move(job), state);
                                 });
}

}  // namespace qel::cli
