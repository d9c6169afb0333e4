// The network's consumers this build starts, one line each.
#include "brain/dispatch/dispatch_worker.hpp"
#include "brain/proc/brain_main.hpp"

namespace qel::brain::proc {

std::vector<NetConsumer> net_consumers() {
  return {
      {"dispatch", dispatch::run_worker},
  };
}

}  // namespace qel::brain::proc
