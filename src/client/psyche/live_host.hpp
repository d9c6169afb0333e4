// The psyche side of the live host: one pulse per live endpoint whose adapter
// declares a psyche_init role, started when the endpoint comes up (or rebinds to a
// new session) and stopped when it goes.
#pragma once

#include <map>
#include <memory>
#include <stop_token>
#include <string>

#include "client/psyche/pulse.hpp"

namespace qel::daemon::psyche {

class PsycheLiveHost {
 public:
  explicit PsycheLiveHost(bool update_restart) : update_restart_(update_restart) {}
  // One pass over the endpoints of this node.
  void reconcile();
  std::size_t running() const { return pulses_.size(); }

 private:
  struct Running {
    std::string session_id;
    std::unique_ptr<deadline::PulseHandle> handle;
  };
  bool update_restart_;
  std::map<std::string, Running> pulses_;
};

// Reconciles about once a second until `stop` is requested; pulses stop with it.
void run_live_host(std::stop_token stop, bool update_restart);

}  // namespace qel::daemon::psyche
