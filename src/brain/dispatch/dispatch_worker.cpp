#include "brain/dispatch/dispatch_worker.hpp"

#include <chrono>
#include <thread>

namespace qel::brain::dispatch {

void run_worker(std::stop_token stop, const proc::NetUp&) {
  while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

}  // namespace qel::brain::dispatch
