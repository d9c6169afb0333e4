// The brain's live-host reconciler: keeps the endpoints' records, resume custody and
// pulse workers in step with what the broker really hosts. At brain start it sweeps
// what earlier layouts and sessions left and resumes the harnesses hosted before a
// daemon restart; then every 5 s it takes the broker's session census, repairs records
// that claim more than is true, keeps one pulse worker per online live agent, wakes
// offline agents whose rest intent is active, reaps idle workers, drains parked
// messages and reaps the serving registry.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "client/brain_client.hpp"
#include "client/daemon_config.hpp"
#include "runtime/registry/registry.hpp"

namespace qel::brain::livehost {

using Path = std::filesystem::path;
using Adapters = std::vector<runtime::registry::LoadedAdapter>;

// 0 cold, 1 crash, 2 update: why this brain was started.
enum class StartReason : std::uint8_t { Cold = 0, Crash = 1, Update = 2 };
StartReason start_reason_from_text(std::string_view text);

// The endpoint names the broker hosts a session for.
using SessionCensus = std::set<std::string>;

// The census's broker connection, kept across cycles until a query fails.
struct CensusConnection {
  std::optional<client::BrokerClient> conn;
  bool failed_before = false;
};

// "wall_ms={wall} mono_ms={mono}"
std::string clock_stamp();

// The hosted endpoints, or none after a BRAIN_CONN_OPEN_FAIL or BRAIN_CONN_RETIRED line.
std::optional<SessionCensus> session_census(CensusConnection& c, std::string_view broker_pipe);

struct PulseWorkerHandle {
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<std::atomic<bool>> finished;
  std::thread thread;
};

// One pulse worker per endpoint name; going, it stops and joins them all.
struct LiveHostWorkers {
  std::mutex mu;
  std::map<std::string, PulseWorkerHandle> map;
  ~LiveHostWorkers();
};

// The directory an adapter is installed in: its source in pointer mode, its registry
// directory in copy mode.
Path install_dir_of(const Path& adapters_dir, const runtime::registry::AdapterRecord& record);

void wake_pass(const Path& endpoint_root, const Adapters& active, const Path& adapters_dir, LiveHostWorkers& workers,
               const client::DaemonConfig& settings, StartReason reason);

enum class ResumeTrigger : std::uint8_t { Wake, DaemonRestart };
std::string_view trigger_text(ResumeTrigger t);

// Launches the adapter's harness through the broker in resume mode; records the new
// process as the endpoint's resume custody. An adapter that is not registered
// returns at once without a line. True when the harness was launched.
bool resume_harness(const Path& endpoint_dir, const std::string& name, const std::string& adapter,
                    const std::string& session_id, const std::optional<std::string>& cwd, const Adapters& active,
                    const Path& adapters_dir, ResumeTrigger trigger);

// The boot passes.
void resume_after_daemon_restart(const Path& endpoint_root, const Adapters& active, const Path& adapters_dir);
void sweep_legacy_psyche(const Path& endpoint_root, const Adapters& active, const Path& adapters_dir);
// `remove` removes a directory with everything in it (the test seam for a directory
// whose program still runs).
using TreeRemover = std::function<bool(const Path&)>;
void sweep_live_bin_dirs(const Path& endpoint_root, const TreeRemover& remove = {});

// Repairs records that claim more than the census and the processes they name show.
// The cycle's census can predate a session that has bound since its record was read:
// `recount`, when given, takes the census again before a harness is judged dead, and a
// recount that fails leaves the record for the next cycle.
using Recount = std::function<std::optional<SessionCensus>()>;
void reconcile_liveness(const Path& endpoint_root, const SessionCensus& census, const Recount& recount = {});

// The thread body; returns only once a stop is requested, its pulse workers joined.
void reconcile_loop(std::stop_token stop, StartReason reason);

}  // namespace qel::brain::livehost
