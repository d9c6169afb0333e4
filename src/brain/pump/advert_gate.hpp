// Which of this node's endpoints a peer may be told of: only those its access rules
// open on DISCOVER to that peer. The stores are read once per advertisement pass; an
// access store that cannot be read withholds every endpoint from every other node.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "store/context/engine_room.hpp"
#include "store/access/access_records.hpp"
#include "store/trust/subnet_records.hpp"

namespace qel::brain::pump {

class AdvertGate {
 public:
  // Reads the stores; an unreadable access store is announced with one
  // ACCESS_STORE_DEGRADED line and withholds everything from other nodes.
  static AdvertGate take(std::string own_node);

  bool allows_discover(std::string_view endpoint, std::string_view peer) const;

 private:
  store::RosterStore roster_;
  store::SubnetStore subnets_;
  std::optional<store::AccessStore> access_;
  std::string own_;
  std::optional<store::EngineRoom> engine_room_;
  bool engine_room_offline_ = true;
};

}  // namespace qel::brain::pump
