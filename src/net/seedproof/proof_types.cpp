/*
 * Each copy wipes its own seeds on destruction, the optional ones only when set.
 */
#include "net/seedproof/proof_types.hpp"

#include "crypto/random.hpp"

namespace qel::net {

SubnetSeed::~SubnetSeed() {
  crypto::random::wipe(seed);
  if (prev_seed) crypto::random::wipe(prev_seed->seed);
  if (admin_seed) crypto::random::wipe(*admin_seed);
}

}  // namespace qel::net
