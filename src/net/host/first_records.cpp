/*
 * Counts the bytes of unfinished first records by peer and stream, and keeps the time each peer's
 * streams last moved. FirstRecord gives back on clear what its adds counted, and must_wait reads
 * the totals to pace a stream. Both tables sit behind their own mutex, since streams are read on
 * separate threads.
 */
#include "net/host/first_records.hpp"

#include <algorithm>

namespace qel::net::nethost {

void FirstRecordPool::add(const std::string& peer, std::uint64_t stream, std::uint64_t n) {
  // A stream entered with no bytes would stay in the set, as FirstRecord::clear skips an empty
  // record.
  if (n == 0) return;
  std::lock_guard g(mu_);
  auto& p = peers_[peer];
  p.bytes += n;
  p.streams.insert(stream);
  all_ += n;
}

void FirstRecordPool::release(const std::string& peer, std::uint64_t stream, std::uint64_t n) {
  std::lock_guard g(mu_);
  auto it = peers_.find(peer);
  if (it == peers_.end()) return;
  it->second.bytes -= n;
  all_ -= n;
  it->second.streams.erase(stream);
  // must_wait divides the bound by the number of peers here, so an emptied one would shrink the
  // others' share.
  if (it->second.streams.empty()) peers_.erase(it);
}

bool FirstRecordPool::must_wait(const std::string& peer, std::uint64_t stream) const {
  std::lock_guard g(mu_);
  if (all_ < bound_) return false;
  auto it = peers_.find(peer);
  // Stream ids rise as streams are registered, so the set's first is the peer's oldest.
  if (it == peers_.end() || it->second.streams.empty() || *it->second.streams.begin() == stream) return false;
  // With a bound of 90 and three peers the share is 30: a peer at 30 waits, one at 29 reads on.
  return it->second.bytes >= bound_ / peers_.size();
}

std::uint64_t FirstRecordPool::bytes() const {
  std::lock_guard g(mu_);
  return all_;
}

std::uint64_t FirstRecordPool::peer_bytes(std::string_view peer) const {
  std::lock_guard g(mu_);
  auto it = peers_.find(peer);
  return it == peers_.end() ? 0 : it->second.bytes;
}

void FirstRecord::add(std::string_view more) {
  bytes_ += more;
  pool_.add(peer_, stream_, more.size());
}

void FirstRecord::clear() {
  if (bytes_.empty()) return;
  // Comes before the text is cleared, whose size is the amount to give back.
  pool_.release(peer_, stream_, bytes_.size());
  bytes_.clear();
  bytes_.shrink_to_fit();
}

void InboundMoves::moved(const std::string& peer, Clock::time_point at) {
  std::lock_guard g(mu_);
  if (auto it = last_.find(peer); it != last_.end()) {
    // Readers on different threads may report out of order; the later time stands.
    it->second = std::max(it->second, at);
    return;
  }
  // A peer new here: those quiet for far longer than any stall is judged go.
  std::erase_if(last_, [&](const auto& kv) { return kv.second + kInboundMovesKept < at; });
  last_.emplace(peer, at);
}

bool InboundMoves::others_since(std::string_view peer, Clock::time_point since) {
  std::lock_guard g(mu_);
  return std::any_of(last_.begin(), last_.end(),
                     [&](const auto& kv) { return kv.first != peer && kv.second >= since; });
}

}  // namespace qel::net::nethost
