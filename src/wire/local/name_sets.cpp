#include "wire/local/name_sets.hpp"

#include <algorithm>

namespace qel::wire {

namespace livehost {

std::set<std::string> hosted_endpoint_set(std::vector<msg::SessionInfo> sessions) {
  std::set<std::string> out;
  for (auto& s : sessions)
    if (!s.endpoint.empty()) out.insert(std::move(s.endpoint));
  return out;
}

}  // namespace livehost

namespace brain {

std::vector<msg::AttachClientPolicy> policies_below_minimum(std::vector<msg::AttachClientPolicy> policies,
                                                            const msg::AttachClientIdentity& client,
                                                            msg::AttachIntent intent) {
  std::erase_if(policies, [&](const msg::AttachClientPolicy& p) {
    return !version::client_below_minimum(client, intent, p);
  });
  return policies;
}

}  // namespace brain

namespace registryhost {

std::vector<std::string> drop_hidden_engine_room(std::vector<std::string> names, const bool& advertises) {
  if (!advertises) std::erase(names, kEngineRoomName);
  return names;
}

std::set<std::string> advertised_names(std::vector<std::string> names, bool advertises) {
  names = drop_hidden_engine_room(std::move(names), advertises);
  return {std::make_move_iterator(names.begin()), std::make_move_iterator(names.end())};
}

}  // namespace registryhost

}  // namespace qel::wire
