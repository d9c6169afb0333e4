/*
 * Takes one snapshot of the trust and access stores and answers from it, one endpoint and one peer
 * at a time, without reading them again. The checks run from the engine room's own listing,
 * through this node asking about itself, to the access rules, and the first that settles the
 * question ends the call.
 */
#include "brain/pump/advert_gate.hpp"

#include <algorithm>

#include "proto/oneline.hpp"
#include "store/access/access.hpp"
#include "store/access/access_decision.hpp"
#include "store/access/gate.hpp"
#include "store/trust/roster.hpp"
#include "store/trust/subnet.hpp"

namespace qel::brain::pump {

AdvertGate AdvertGate::take(std::string own_node) {
  AdvertGate g;
  auto access = store::access::load_store();
  if (access) {
    g.access_ = std::move(*access);
  } else {
    proto::oneline::emit("ACCESS_STORE_DEGRADED withholding all DISCOVER advertisement: " + access.error().text() +
                         " — repair or re-mint the store; peers keep their last-known rows until those decay");
  }
  g.roster_ = store::roster::load();
  g.subnets_ = store::subnet::load_store();
  g.own_ = std::move(own_node);
  g.engine_room_ = store::engine_room::load();
  g.engine_room_offline_ = store::engine_room::is_offline();
  return g;
}

bool AdvertGate::allows_discover(std::string_view endpoint, std::string_view peer) const {
  const auto shared = store::access::shared_subnets(roster_, subnets_, peer);
  if (endpoint == store::engine_room::id) {
    if (!engine_room_ || engine_room_offline_) return false;
    // Listed by node, or by a subnet the peer shares with this node.
    const auto& to = engine_room_->advertise_to;
    bool listed = std::find(to.begin(), to.end(), peer) != to.end();
    for (const auto& s : shared) listed = listed || std::find(to.begin(), to.end(), s) != to.end();
    if (!listed) return false;
  }
  // This node passes before the access store is looked at, so an unreadable store does not hide
  // its endpoints from itself. The engine room must still have passed its listing above, and for
  // other peers that listing is not enough: the access rules must allow it too.
  if (!own_.empty() && peer == own_) return true;
  if (!access_) return false;
  store::access::AccessQuery q;
  q.target = std::string(endpoint);
  q.surface = "DISCOVER";
  q.sender_node = std::string(peer);
  q.shared_subnets = shared;
  return store::access::evaluate_access(*access_, q).allowed;
}

}  // namespace qel::brain::pump
