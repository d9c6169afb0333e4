// The adapter service host: which declared services should run (reconcile), one
// supervisor thread per running service, the latches of services given up, the holds
// of an adapter update, and one status row per service.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "daemon/node/service_boot.hpp"
#include "platform/result.hpp"
#include "runtime/manifest/manifest.hpp"
#include "wire/local/msg_service.hpp"

namespace qel::daemon::servicehost {

using wire::msg::OptionOutcome;
using wire::msg::ServiceLatch;
using wire::msg::ServiceOutcome;
using wire::msg::ServiceStatus;
using Policy = SupervisionPolicy;
using Service = runtime::manifest::Service;

struct LatchRecord {
  ServiceLatch latch = ServiceLatch::None;
  std::optional<std::string> detail;
};

enum class ReconcileTrigger : std::uint8_t { Boot, Request, HoldRelease };

// The latches, shared with every supervisor thread, which inserts when it gives up.
struct LatchTable {
  std::mutex mu;
  std::map<std::string, LatchRecord> rows;
  void insert(std::string_view option, LatchRecord r);
};

// The outcome's variant name as log lines write it ("Started", "AlreadyRunning", ...).
std::string_view outcome_log_name(ServiceOutcome o);

class Host final : public ServiceHost {
 public:
  Host();
  ~Host() override;

  std::vector<OptionOutcome> reconcile_all(ReconcileTrigger trigger, const std::optional<std::string>& only,
                                           const Policy& policy);
  std::vector<ServiceStatus> status_report(const std::optional<std::string>& only);
  QuiesceOutcome quiesce_option(const std::string& option, const Service& service);
  void release_hold(const std::string& option);
  std::vector<OptionOutcome> release_and_reconcile(const std::string& option, const Policy& policy);

  bool is_supervised(std::string_view option);
  bool is_held(std::string_view option);
  std::shared_ptr<std::atomic<bool>> hold_flag(std::string_view option);
  std::optional<LatchRecord> latch_of(std::string_view option);
  void clear_latch(std::string_view option);
  void stop_supervisor(std::string_view option);
  std::vector<std::string> supervised_options();
  // Ok(true): started a supervisor; Ok(false): one was live; else why not.
  qel::Result<bool, std::string> ensure_started(const std::string& option, const std::string& adapter_name,
                                                const std::string& adapter_dir, const Service& service,
                                                const std::filesystem::path& service_dir, const Policy& policy);

  // The daemon's view (boot thread and the adapter apply).
  std::vector<std::pair<std::string, std::string>> boot_services(const SupervisionPolicy& policy) override;
  void stop_all() override;
  QuiesceOutcome quiesce(std::string_view adapter) override;
  void release(std::string_view adapter) override;
  std::vector<std::pair<std::string, std::string>> release_and_start(std::string_view adapter,
                                                                     const SupervisionPolicy& policy) override;

 private:
  struct Supervisor {
    std::string option;
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<std::atomic<bool>> finished;
    std::thread thread;
  };

  std::shared_ptr<LatchTable> latches_;
  std::mutex holds_mu_;
  std::map<std::string, std::shared_ptr<std::atomic<bool>>> holds_;
  std::mutex sup_mu_;
  std::map<std::string, Supervisor> supervisors_;
  // Makes the check and the insertion of ensure_started one step, so that two
  // reconciles reaching one option at once start it once.
  std::mutex start_mu_;
};

std::shared_ptr<Host> new_host();

// The first line of <dir>/status-advisory (at most 240 bytes read), trimmed; none
// when missing, unreadable or empty.
std::optional<std::string> read_advisory(const std::filesystem::path& service_dir);

}  // namespace qel::daemon::servicehost
