// The ids that dial and stream-open operations produced, by op key (minter, op id),
// so that a repeated request is answered with the first one's id. Entries whose id
// the host no longer holds are dropped, so the maps never outgrow the tables; the
// newest of those keep why they went.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "wire/local/minter.hpp"

namespace qel::net::nethost {

class OpLedger {
 public:
  using Key = std::pair<wire::msg::Minter, std::uint64_t>;
  void record(wire::msg::Minter m, std::uint64_t op_id, std::uint64_t id) {
    std::lock_guard g(mu_);
    map_[{m, op_id}] = id;
  }
  std::optional<std::uint64_t> get(wire::msg::Minter m, std::uint64_t op_id) const {
    std::lock_guard g(mu_);
    auto it = map_.find({m, op_id});
    return it == map_.end() ? std::nullopt : std::optional(it->second);
  }
  // Forgets every op that produced `id`, keeping why (`why`) for the newest few: a
  // repeat of one then hears what became of it rather than a restart's words.
  void forget_id(std::uint64_t id, std::string_view why) {
    std::lock_guard g(mu_);
    for (auto it = map_.begin(); it != map_.end();) {
      if (it->second != id) {
        ++it;
        continue;
      }
      if (ended_.insert_or_assign(it->first, std::string(why)).second) order_.push_back(it->first);
      it = map_.erase(it);
    }
    while (order_.size() > kEndedKept) {
      ended_.erase(order_.front());
      order_.pop_front();
    }
  }
  // Why the op's id is no longer held, when this ledger forgot it.
  std::optional<std::string> ended(wire::msg::Minter m, std::uint64_t op_id) const {
    std::lock_guard g(mu_);
    auto it = ended_.find({m, op_id});
    return it == ended_.end() ? std::nullopt : std::optional(it->second);
  }
  std::size_t size() const {
    std::lock_guard g(mu_);
    return map_.size();
  }

  static constexpr std::size_t kEndedKept = 1024;

 private:
  mutable std::mutex mu_;
  std::map<Key, std::uint64_t> map_;
  std::map<Key, std::string> ended_;
  std::deque<Key> order_;
};

}  // namespace qel::net::nethost
