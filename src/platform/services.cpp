#include "platform/services.hpp"

#include <mutex>

namespace qel::platform {

namespace {

std::mutex g_mu;

// Never destroyed: detached threads may still read it while the process exits.
std::shared_ptr<const NodeServices>& current() {
  static auto* s = new std::shared_ptr<const NodeServices>(std::make_shared<const NodeServices>());
  return *s;
}

std::shared_ptr<const NodeServices> swap_in(std::shared_ptr<const NodeServices> s) {
  std::lock_guard g(g_mu);
  current().swap(s);
  return s;
}

}  // namespace

std::shared_ptr<const NodeServices> services() {
  std::lock_guard g(g_mu);
  return current();
}

ServicesScope::ServicesScope(NodeServices s) : previous_(swap_in(std::make_shared<const NodeServices>(std::move(s)))) {}

ServicesScope::~ServicesScope() { (void)swap_in(std::move(previous_)); }

}  // namespace qel::platform
