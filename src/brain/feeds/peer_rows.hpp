// What this node knows of the notices each peer holds: the rows it merged from the peer
// or sent it, and the peer's `held` lists; which rows it took from a peer as they were
// (so that a push relays them as a `held` list, not whole, since their writer sends them
// to every member it reaches); and the rows asked for each way. A member that lacks a
// relayed row asks for it and is sent it whole on the next push, so a row crosses to each
// member about once however many members relay it, and reaches one that does not reach
// its writer. A peer gets lists only once its connection said it reads them; until then,
// as an older build, it is sent rows whole. Each peer's share is bounded where it
// is written: past it the oldest knowledge goes (a row is then only sent again), and
// asks past it wait for the next `held` list.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qel::brain::notif {

inline constexpr std::size_t kRowsKnownPerPeer = 16384;
inline constexpr std::size_t kAsksPerPeer = 4096;

class PeerRows {
 public:
  // `peer` holds the row, dismissed or not.
  void heard(std::string_view peer, const std::string& id, bool dismissed);
  // Whether `peer` is known to hold the row as it is here (or dismissed where it is not).
  bool holds(std::string_view peer, const std::string& id, bool dismissed);
  // This node took the row from a peer in this state; whether its state here is such.
  void took(const std::string& id, bool dismissed);
  bool relayed(const std::string& id, bool dismissed);
  // Rows `peer` asked this node for, and rows this node asks `peer` for; each taken once.
  void owe(std::string_view peer, const std::vector<std::string>& ids);
  std::vector<std::string> take_owed(std::string_view peer);
  void ask(std::string_view peer, const std::string& id);
  std::vector<std::string> take_asks(std::string_view peer);
  // Whether a row this node lacks was asked of another member that is still connected:
  // a second member that lists it is not asked too. Once that member goes, the row is
  // asked of another that is known to hold it.
  bool asked_elsewhere(std::string_view peer, const std::string& id);
  // `peer` said, on its connection `conn`, that it reads `held` and `want` lists; a peer
  // that did not is sent every row whole and never asked, as an older build takes them.
  // Forgotten with its connection, or once its own label says otherwise.
  void reads_lists(std::string_view peer, std::uint64_t conn = 0);
  bool lists_to(std::string_view peer);
  // The peer's own label came on `conn`, saying whether it reads lists.
  void heard_label(std::string_view peer, std::uint64_t conn, bool reads);
  // Waits until the peer's label came on `conn` (every build sends it as the connection
  // begins) or `until` passes; whether it came. A new connection's whole
  // set waits so, or it would go to a member that reads lists as to an older build.
  bool await_label(std::string_view peer, std::uint64_t conn, std::chrono::steady_clock::time_point until);
  // The peers this node is connected to, as the pump finds them. A row this node lacks
  // that a member lists is awaited from its writer while the writer is connected here
  // (it sends its rows to each member it reaches), not asked for: on a thin link it would
  // come twice. Once the writer goes, what is still awaited is asked of a member known
  // to hold it. Each writer's share is bounded as the asks are; past it a row is asked for.
  // What a peer was known to hold, and the asks each way, are forgotten on its new
  // connection: it may come back without its store. The same connection told again is
  // no new one; what the peer said on it before it was told stands.
  void connected(std::string_view peer, std::uint64_t conn = 0);
  void gone(std::string_view peer);
  bool awaits_from_writer(const std::string& id);

 private:
  struct Known {
    std::map<std::string, bool, std::less<>> rows;  // id -> dismissed
    std::deque<std::string> order;
    void put(const std::string& id, bool dismissed, std::size_t bound);
  };
  struct Peer {
    Known known;
    std::set<std::string, std::less<>> owed, asks;
  };
  Peer& peer_locked(std::string_view peer);
  std::vector<std::string> take(std::string_view peer, std::set<std::string, std::less<>> Peer::*which);

  std::mutex mu_;
  std::map<std::string, Peer, std::less<>> peers_;
  Known took_;
  std::set<std::string, std::less<>> connected_;
  std::map<std::string, std::set<std::string>, std::less<>> awaited_;  // by writer
  std::map<std::string, std::string, std::less<>> asked_;              // id -> the member asked
  // By peer: the connection it said it reads lists on, the one its label came on, and
  // the one this node's pump holds to it.
  std::map<std::string, std::uint64_t, std::less<>> listers_, labelled_, conns_;
  std::condition_variable label_cv_;
  // Asks `id` of a member other than `not_of` that is known to hold it and reads lists.
  void ask_a_holder_locked(const std::string& id, std::string_view not_of);
};

// The brain's one.
PeerRows& peer_rows();

// The notice lines this build reads, as its own label tells its peers; and whether a
// peer's label says it reads every one of them.
std::vector<std::string> lines_read();
bool reads_every_line(const std::vector<std::string>& reads);

}  // namespace qel::brain::notif
