// The network's consumers this build starts, one line each.
#include "brain/dispatch/dispatch_worker.hpp"
#include "brain/proc/brain_main.hpp"
#include "brain/pump/pump.hpp"

namespace qel::brain::proc {

std::vector<NetConsumer> net_consumers() {
  return {
      {"dispatch", dispatch::run_worker},
      {std::string(kPeerPump), pump::run_consumer},
  };
}

}  // namespace qel::brain::proc
