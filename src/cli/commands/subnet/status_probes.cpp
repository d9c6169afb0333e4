/*
 * Starts one thread per pair and hands the running threads back, so the caller owns them and must
 * join each. After a failed start, no thread outlives the call.
 */
#include "cli/commands/subnet/status_probes.hpp"

#include <system_error>

namespace qel::cli {

std::expected<StatusProbeThreads, std::string> queue_status_probe_jobs(
    std::span<const StatusProbePair> pairs, std::uint64_t first_index, const store::registry::StageProbe& probe,
    const std::function<void(StatusProbeJob)>& run) {
  StatusProbeThreads started;
  // Room for all is taken first, so emplace_back never reallocates: a throw there would destroy a
  // running thread's handle and end the process.
  started.reserve(pairs.size());
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    StatusProbeJob job{first_index + i, pairs[i].first, pairs[i].second};
    store::registry::probe_line(probe, "outcome=queued index=" + std::to_string(job.index) +
                                           " endpoint=" + job.endpoint + " node=" + job.node);
    const auto index = job.index;
    try {
      started.emplace_back(index, std::thread(run, std::move(job)));
    } catch (const std::system_error&) {
      // A dropped std::thread that is still joinable ends the process: wait for the rest.
      for (auto& [_, t] : started) t.join();
      return std::unexpected(std::string("failed to spawn thread"));
    }
  }
  return started;
}

}  // namespace qel::cli
