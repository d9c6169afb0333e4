/*
 * Keeps the addresses announced for each node id until they expire and hands them to lookups.
 * Announcements pass through take, which admits, merges or refuses each one; want and set_members
 * record what that admission and any eviction consult, and note_proven marks addresses already
 * held. Public methods lock mu_, and the private helpers rely on their caller holding it. No timer
 * runs: expired addresses go when a later call comes across them.
 */
#include "net/mdns/cache.hpp"

#include <algorithm>

#include "wire/local/node_address.hpp"

namespace qel::net::mdns {

Cache::Clock::time_point Cache::Entry::expires() const {
  // With no addresses this stays at the clock's epoch, so an empty entry sorts as the first to
  // expire.
  Clock::time_point last{};
  for (const auto& a : addrs) last = std::max(last, a.expires);
  return last;
}

bool Cache::Entry::shielded() const {
  return member || std::any_of(addrs.begin(), addrs.end(), [](const Addr& a) { return a.proven; });
}

void Cache::take(const std::vector<wire::mdns::Sighting>& seen, const std::string& source, Clock::time_point now) {
  std::lock_guard g(mu_);
  for (const auto& s : seen) take_one(s, source, now);
}

void Cache::take_one(const wire::mdns::Sighting& s, const std::string& source, Clock::time_point now) {
  auto it = entries_.find(s.id);
  if (it != entries_.end()) {
    // Expired addresses go first, so a node whose addresses have all lapsed is treated below as
    // new and must pass the admission checks again.
    std::erase_if(it->second.addrs, [&](const Addr& a) { return now >= a.expires; });
    if (it->second.addrs.empty()) {
      entries_.erase(it);
      it = entries_.end();
    }
  }
  if (s.ttl == 0 || s.addrs.empty()) {
    // A goodbye anyone may have sent: what a connection proved stays.
    if (it == entries_.end()) return;
    std::erase_if(it->second.addrs, [](const Addr& a) { return !a.proven; });
    if (it->second.addrs.empty()) entries_.erase(it);
    return;
  }
  // Refreshing a node from the source that already holds it is not counted. With 8 live nodes a
  // source can renew each of them, but a ninth, or one now held under another source, is dropped
  // unless wanted.
  if ((it == entries_.end() || it->second.source != source) && !wanted(s.id, now)) {
    auto held = std::count_if(entries_.begin(), entries_.end(), [&](const auto& kv) {
      return kv.second.source == source && now < kv.second.expires();
    });
    if (static_cast<std::size_t>(held) >= kMaxPerSource) return;
  }
  if (it == entries_.end()) {
    if (!room_for(now)) return;
    it = entries_.emplace(s.id, Entry{{}, source, is_member_ && is_member_(s.id)}).first;
  }
  auto& e = it->second;
  // A TTL of 86400 is cut to 3600 seconds, while 120 is kept as it is.
  auto expires = now + std::chrono::seconds(std::min(s.ttl, kMaxTtl));
  // The announcement replaces what earlier ones said, never what a connection proved.
  std::vector<Addr> next;
  for (auto& a : e.addrs)
    if (a.proven) next.push_back(std::move(a));
  for (const auto& text : s.addrs) {
    auto same = std::find_if(next.begin(), next.end(), [&](const Addr& a) { return a.text == text; });
    if (same != next.end()) {
      // An announcement can lengthen a proven address's life but not shorten it: with 100 seconds
      // left, a TTL of 10 changes nothing. A text repeated within one announcement also lands
      // here, so it is stored once.
      same->expires = std::max(same->expires, expires);
    } else if (next.size() < wire::mdns::kMaxAddrsPerNode) {
      next.push_back(Addr{text, expires, false});
    }
  }
  e.addrs = std::move(next);
  e.source = source;
}

bool Cache::room_for(Clock::time_point now) {
  if (entries_.size() < kMaxCache) return true;
  drop_expired(now);
  if (entries_.size() < kMaxCache) return true;
  // A stranger's node expiring first gives way; members, proven nodes and a node looked
  // for do not.
  auto victim = entries_.end();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->second.shielded() || wanted(it->first, now)) continue;
    // The strict comparison leaves a tie with the lower id.
    if (victim == entries_.end() || it->second.expires() < victim->second.expires()) victim = it;
  }
  if (victim == entries_.end()) return false;
  entries_.erase(victim);
  return true;
}

void Cache::drop_expired(Clock::time_point now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    std::erase_if(it->second.addrs, [&](const Addr& a) { return now >= a.expires; });
    it = it->second.addrs.empty() ? entries_.erase(it) : std::next(it);
  }
}

bool Cache::wanted(const NodeId& id, Clock::time_point now) const {
  auto it = wanted_until_.find(id);
  return it != wanted_until_.end() && now < it->second;
}

void Cache::want(const NodeId& id, Clock::time_point now) {
  std::lock_guard g(mu_);
  // Lapsed wishes are swept only when a new id finds the map full; until then wanted ignores them
  // by their time.
  if (!wanted_until_.contains(id) && wanted_until_.size() >= kMaxCache)
    std::erase_if(wanted_until_, [&](const auto& kv) { return now >= kv.second; });
  if (!wanted_until_.contains(id) && wanted_until_.size() >= kMaxCache) return;
  wanted_until_[id] = now + kWantedFor;
}

void Cache::note_proven(const NodeId& id, const std::string& addr) {
  auto text = wire::msg::parse_socket_addr(addr);
  if (!text) return;
  std::lock_guard g(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  for (auto& a : it->second.addrs)
    if (a.text == *text) a.proven = true;
}

void Cache::set_members(std::function<bool(const NodeId&)> is_member) {
  std::lock_guard g(mu_);
  is_member_ = std::move(is_member);
  // The answer is stored per entry, so a change in membership shows only after another call here.
  // The callback runs under mu_ and must not call back into this cache.
  for (auto& [id, e] : entries_) e.member = is_member_ && is_member_(id);
}

std::optional<std::vector<std::string>> Cache::find(const NodeId& id, Clock::time_point now) {
  std::lock_guard g(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  auto& addrs = it->second.addrs;
  std::erase_if(addrs, [&](const Addr& a) { return now >= a.expires; });
  if (addrs.empty()) {
    entries_.erase(it);
    return std::nullopt;
  }
  std::vector<std::string> out;
  // Two passes put proven addresses first and keep the stored order within each group.
  for (bool proven : {true, false})
    for (const auto& a : addrs)
      if (a.proven == proven) out.push_back(a.text);
  return out;
}

std::size_t Cache::size() {
  // Entries that have expired but were not yet swept are counted too.
  std::lock_guard g(mu_);
  return entries_.size();
}

}  // namespace qel::net::mdns
