// Endpoints this node's own records name (knocks it sent, rules that admit them,
// recent traffic) but no shown subnet lists, and a presence probe of each one's node.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cli/route/roster_snap.hpp"

namespace qel::cli {

enum class Provenance : std::uint8_t { InvitedOutbound = 0, AdmitsInbound = 1, RecentTraffic = 2 };
enum class UnlistedPresence : std::uint8_t { Listening = 0, Busy = 1, Offline = 2, Unknown = 3, NotAsked = 4 };
std::string_view provenance_word(Provenance p);
std::string_view presence_word(UnlistedPresence p);  // "not asked" for NotAsked

struct UnlistedEndpoint {
  std::string id;
  std::string evidence;
  std::optional<std::string> node;
  std::optional<std::string> node_label;  // the node's name, as a snapshot gives it
  Provenance provenance = Provenance::AdmitsInbound;
  UnlistedPresence presence = UnlistedPresence::NotAsked;
};

std::vector<UnlistedEndpoint> gather_unlisted(const SnapshotSet& snaps, const std::vector<std::string>& subnets,
                                              const std::set<std::string, std::less<>>& local_ids);

// One probe: (endpoint, node, the session's endpoint or empty, probe label) -> its
// presence. It runs on a detached worker; its wrapper waits at most 10 s for it.
using PresenceProbe =
    std::function<UnlistedPresence(const std::string&, const std::string&, const std::string&, const std::string&)>;
// The presence request for the endpoint on its node, through the daemon.
UnlistedPresence unlisted_presence_probe(const std::string& endpoint, const std::string& node,
                                         const std::string& asker, const std::string& label);
// Windows of at most 16 wrapper threads, one after another; the order of the list is kept.
// A node in `held_offline` is not asked: its endpoints are offline at once.
std::vector<UnlistedEndpoint> probe_unlisted(std::vector<UnlistedEndpoint> list,
                                             const PresenceProbe& probe = unlisted_presence_probe,
                                             const std::set<std::string>& held_offline = {});

// The section after the main view; empty when the list is empty.
std::string render_unlisted(const std::vector<UnlistedEndpoint>& list, bool colour);

}  // namespace qel::cli
