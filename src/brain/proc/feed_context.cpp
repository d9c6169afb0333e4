/*
 * Builds a FeedContext from the given node id and the perch store's two directories, leaving
 * `registry` unset.
 */
#include "brain/proc/feed_context.hpp"

#include "store/perch/perch.hpp"

namespace qel::brain {

std::shared_ptr<FeedContext> FeedContext::open(std::string node_id_hex) {
  auto c = std::make_shared<FeedContext>();
  c->node_id_hex = std::move(node_id_hex);
  c->identity_dir = store::perch::identity_dir();
  c->vunery_dir = store::perch::vunery_dir();
  return c;
}

}  // namespace qel::brain
