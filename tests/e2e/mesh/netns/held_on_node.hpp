// What a machine holds of what was sent to it: the bodies waiting in an endpoint's
// spool, each read out of its event, and the streams its broker holds from a peer.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "client/brain_client.hpp"
#include "client/brain_requests.hpp"
#include "e2e/mesh/mesh_daemons.hpp"
#include "platform/clock.hpp"
#include "proto/event.hpp"
#include "store/db/spool.hpp"

namespace qel::e2e {

inline std::vector<std::string> spooled_bodies(const MeshNode& n, const std::string& endpoint) {
  std::vector<std::string> out;
  auto rows = store::spool::list_undelivered(n.endpoint_dir(endpoint));
  if (rows)
    for (const auto& m : *rows) {
      auto e = proto::event::parse_event(m.body);
      out.push_back(e ? e->body : m.body);
    }
  return out;
}

inline long spooled_copies(const MeshNode& n, const std::string& endpoint, const std::string& body) {
  auto in = spooled_bodies(n, endpoint);
  return std::count(in.begin(), in.end(), body);
}

// How often `needle` is in `text` (a log's lines, say).
inline long occurrences(const std::string& text, const std::string& needle) {
  long n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// How many streams from `peer_hex` `n`'s broker holds; -1 when it does not answer.
inline long streams_from(const MeshNode& n, const std::string& peer_hex) {
  auto b = client::BrokerClient::connect(n.broker_name(), platform::clock::now_ms());
  if (!b) return -1;
  auto rows = client::net_streams(*b);
  if (!rows) return -1;
  return std::count_if(rows->streams.begin(), rows->streams.end(),
                       [&](const auto& s) { return s.remote_id_hex == peer_hex; });
}

}  // namespace qel::e2e
