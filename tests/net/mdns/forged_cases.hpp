// What a sender on the local network tries against a node's entry in the discovery
// cache, and what the cache holds for that node afterwards. The same cases drive the
// cache itself and the responder reading real packets on a loopback of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "net/mdns/cache.hpp"
#include "wire/mdns/node_records.hpp"

namespace qel::net::mdns::forged {

namespace wm = wire::mdns;
using namespace std::chrono_literals;

// How a case reaches the cache.
class Drive {
 public:
  virtual ~Drive() = default;
  // A response sent from the IP address `source`.
  virtual void say(const std::string& source, const wm::Message& m) = 0;
  virtual void prove(const NodeId& id, const std::string& addr) = 0;
  virtual void members(const std::vector<NodeId>& ids) = 0;
  // The addresses held for `id` once everything said so far has been read.
  virtual std::vector<std::string> held(const NodeId& id) = 0;
  // Moves the cache's clock on.
  virtual void later(std::chrono::seconds by) = 0;
};

inline NodeId node_id(std::uint8_t tag, std::uint32_t n) {
  NodeId id{};
  id.fill(0x5a);
  id[0] = tag;
  id[1] = static_cast<std::uint8_t>(n >> 16);
  id[2] = static_cast<std::uint8_t>(n >> 8);
  id[3] = static_cast<std::uint8_t>(n);
  return id;
}

inline const NodeId kNode = node_id(0xb0, 1);
inline const std::string kNodeAt = "127.0.0.2";
inline const std::string kForgerAt = "127.0.0.3";
inline const std::string kNodeAddr = "127.0.0.2:4433";
inline const std::string kNodeAddr2 = "127.0.0.2:4434";
inline const std::string kForgedAddr = "127.0.0.3:4433";

inline void announce(Drive& d, const std::string& from, const NodeId& id, const std::vector<std::string>& addrs,
                     std::uint32_t ttl = wm::kRecordTtl) {
  d.say(from, wm::advert(id, addrs, ttl));
}

// `count` forged nodes with the longest lifetime, sent from `sources` addresses in turn.
inline void flood(Drive& d, int sources, int count) {
  for (int i = 0; i < count; ++i) {
    int s = i % sources;
    std::string from = sources == 1 ? kForgerAt
                                    : "127.0." + std::to_string(10 + s / 250) + "." + std::to_string(1 + s % 250);
    announce(d, from, node_id(0xf0, static_cast<std::uint32_t>(i)), {kForgedAddr}, kMaxTtl);
  }
}

struct Case {
  const char* name;
  std::function<void(Drive&)> steps;
  NodeId node;
  std::vector<std::string> held;
  // Steps that move the clock, which the responder's test cannot.
  bool moves_clock = false;
};

// gtest names a case by its name rather than its bytes.
inline void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

inline const int kFlood = static_cast<int>(kMaxCache) + 44;

inline std::vector<Case> cases() {
  return {
      {"ForgedReplaceOfAProvenAddressOnlyAddsBesideIt",
       [](Drive& d) {
         announce(d, kNodeAt, kNode, {kNodeAddr});
         d.held(kNode);
         d.prove(kNode, kNodeAddr);
         announce(d, kForgerAt, kNode, {kForgedAddr}, kMaxTtl);
       },
       kNode,
       {kNodeAddr, kForgedAddr}},
      {"ForgedGoodbyeLeavesTheProvenAddress",
       [](Drive& d) {
         announce(d, kNodeAt, kNode, {kNodeAddr, kNodeAddr2});
         d.held(kNode);
         d.prove(kNode, kNodeAddr);
         announce(d, kForgerAt, kNode, {kForgedAddr}, 0);
       },
       kNode,
       {kNodeAddr}},
      {"ProofOfAnAddressNotHeldMarksNothing",
       [](Drive& d) {
         announce(d, kNodeAt, kNode, {kNodeAddr});
         d.held(kNode);
         d.prove(kNode, "127.0.0.2:9999");
         announce(d, kForgerAt, kNode, {kForgedAddr});
       },
       kNode,
       {kForgedAddr}},
      {"AnUnprovenNodesNewAddressReplacesItsOld",
       [](Drive& d) {
         announce(d, kNodeAt, kNode, {kNodeAddr});
         announce(d, kNodeAt, kNode, {kNodeAddr2});
       },
       kNode,
       {kNodeAddr2}},
      {"AnUnprovenNodesGoodbyeErasesIt",
       [](Drive& d) {
         announce(d, kNodeAt, kNode, {kNodeAddr});
         announce(d, kNodeAt, kNode, {kNodeAddr}, 0);
       },
       kNode,
       {}},
      {"OneSourceFloodingPastTheCapLeavesAStranger",
       [](Drive& d) {
         announce(d, kNodeAt, kNode, {kNodeAddr});
         flood(d, 1, kFlood);
       },
       kNode,
       {kNodeAddr}},
      {"OneSourceHoldsNoMoreThanItsShare",
       [](Drive& d) { flood(d, 1, static_cast<int>(kMaxPerSource) + 1); },
       node_id(0xf0, kMaxPerSource),
       {}},
      {"ManySourcesFloodingLeaveAMember",
       [](Drive& d) {
         d.members({kNode});
         announce(d, kNodeAt, kNode, {kNodeAddr});
         flood(d, kFlood, kFlood);
       },
       kNode,
       {kNodeAddr}},
      {"ManySourcesFloodingLeaveANodeNamedAMemberAfterItCame",
       [](Drive& d) {
         announce(d, kNodeAt, kNode, {kNodeAddr});
         d.held(kNode);
         d.members({kNode});
         flood(d, kFlood, kFlood);
       },
       kNode,
       {kNodeAddr}},
      {"ManySourcesFloodingLeaveAProvenNode",
       [](Drive& d) {
         announce(d, kNodeAt, kNode, {kNodeAddr});
         d.held(kNode);
         d.prove(kNode, kNodeAddr);
         flood(d, kFlood, kFlood);
       },
       kNode,
       {kNodeAddr}},
      {"AProvenAddressEndsWithItsOwnLifetime",
       [](Drive& d) {
         announce(d, kNodeAt, kNode, {kNodeAddr}, wm::kRecordTtl);
         d.prove(kNode, kNodeAddr);
         announce(d, kForgerAt, kNode, {kForgedAddr}, kMaxTtl);
         d.later(std::chrono::seconds(wm::kRecordTtl + 1));
       },
       kNode,
       {kForgedAddr},
       true},
      {"ASourcesShareFreesAsItsNodesExpire",
       [](Drive& d) {
         for (std::uint32_t i = 0; i < kMaxPerSource; ++i) announce(d, kForgerAt, node_id(0xf0, i), {kForgedAddr}, 10);
         d.later(11s);
         announce(d, kForgerAt, kNode, {kForgedAddr});
       },
       kNode,
       {kForgedAddr},
       true},
  };
}

}  // namespace qel::net::mdns::forged
