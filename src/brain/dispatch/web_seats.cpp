/*
 * Counts held seats in total and per node under one mutex; take raises both counts and the
 * returned Seat lowers them when destroyed, so the WebSeats must outlive its seats.
 */
#include "brain/dispatch/web_seats.hpp"

namespace qel::brain::dispatch {

std::optional<WebSeats::Seat> WebSeats::take(std::string_view node) {
  std::lock_guard lk(mu_);
  if (held_ >= total_) return std::nullopt;
  auto it = by_node_.find(node);
  if (it != by_node_.end() && it->second >= per_node_) return std::nullopt;
  if (it == by_node_.end()) it = by_node_.emplace(std::string(node), 0).first;
  ++it->second;
  ++held_;
  // Moving the Seat into the optional empties the temporary, whose destructor would otherwise call
  // give_back and lock `mu_` a second time.
  return Seat([this, n = std::string(node)] { give_back(n); });
}

void WebSeats::give_back(const std::string& node) {
  std::lock_guard lk(mu_);
  --held_;
  if (auto it = by_node_.find(node); it != by_node_.end() && --it->second == 0) by_node_.erase(it);
}

std::size_t WebSeats::held() {
  std::lock_guard lk(mu_);
  return held_;
}

std::size_t WebSeats::held_by(std::string_view node) {
  std::lock_guard lk(mu_);
  auto it = by_node_.find(node);
  return it == by_node_.end() ? 0 : it->second;
}

}  // namespace qel::brain::dispatch
