// The ids that dial and stream-open operations produced, by op key (minter, op id),
// so that a repeated request is answered with the first one's id. Entries whose id
// the host no longer holds are dropped, so the maps never outgrow the tables.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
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
  // Forgets every op that produced `id`.
  void forget_id(std::uint64_t id) {
    std::lock_guard g(mu_);
    std::erase_if(map_, [&](const auto& kv) { return kv.second == id; });
  }
  std::size_t size() const {
    std::lock_guard g(mu_);
    return map_.size();
  }

 private:
  mutable std::mutex mu_;
  std::map<Key, std::uint64_t> map_;
};

}  // namespace qel::net::nethost
