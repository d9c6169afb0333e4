// The node facts that the dispatch worker's feeds and the peer pump share, built once
// when the network consumers start and shared by counted reference.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

namespace qel::brain {

namespace feeds {
class RegistryHost;
}

struct FeedContext {
  std::string node_id_hex;              // this node, as the broker's network status names it; may be empty
  std::filesystem::path identity_dir;   // `identity` in the state home
  std::filesystem::path vunery_dir;     // the perch root
  // The registry host whose rows the feeds read; unset, the process's shared one for node_id_hex.
  std::shared_ptr<feeds::RegistryHost> registry;
  std::mutex mu;                        // guards whatever the feeds add below

  static std::shared_ptr<FeedContext> open(std::string node_id_hex);
};

}  // namespace qel::brain
