// What this node knows of the notices each peer holds: the rows it merged from the peer
// or sent it, and the peer's `held` lists; which rows it took from a peer as they were
// (so that a push relays them as a `held` list, not whole, since their writer sends them
// to every member it reaches); and the rows asked for each way. A member that lacks a
// relayed row asks for it and is sent it whole on the next push, so a row crosses to each
// member about once however many members relay it, and reaches one that does not reach
// its writer. A peer gets lists, and is asked, only once its own label on its connection
// said it reads them; every other peer (an older build, however it joined) is sent rows
// whole, a relayed one only once its turn among the members came and the peer has not
// shown it holds the row, so it takes each from one member. Each peer's share is bounded
// where it is written: past it the oldest knowledge goes (a row is then only sent again),
// and asks past it wait for the next `held` list.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qel::brain::notif {

inline constexpr std::size_t kRowsKnownPerPeer = 16384;
inline constexpr std::size_t kAsksPerPeer = 4096;

// An ask that brought nothing is asked of the next lister once this many of the asked
// peer's own answer times passed (its pace: the time its asks took to come, or before
// any came, the push period's), and never sooner than kAskBoundMin nor later than
// kAskBoundMax; each byte of its notices that comes keeps the ask that long again, and
// each bound a row's asks passed doubles the next one's.
inline constexpr int kAskBoundPaces = 4;
// Twice the QUIC idle timeout: a thin link that also carries a large message can hold
// an answer back for a minute, and a row asked again goes whole again; a lister that is
// gone is asked no more once its connection ends, well before.
inline constexpr std::chrono::seconds kAskBoundMin{120};
inline constexpr std::chrono::seconds kAskBoundMax{300};
// A row awaited from its writer, which sends it unasked, is asked of a lister once this
// long passed without a byte of the writer's notices coming.
inline constexpr std::chrono::seconds kAwaitBound = kAskBoundMax;

class PeerRows {
 public:
  using Clock = std::chrono::steady_clock;
  // The clock asks and turns are timed by; the steady clock unless a test sets one.
  void set_clock(std::function<Clock::time_point()> now);
  // The period this node pushes notices on: the pace taken for a peer not yet measured.
  void set_push_period(Clock::duration period);
  Clock::duration push_period();

  // `peer` holds the row, dismissed or not.
  void heard(std::string_view peer, const std::string& id, bool dismissed);
  // Whether `peer` is known to hold the row as it is here (or dismissed where it is not).
  bool holds(std::string_view peer, const std::string& id, bool dismissed);
  // This node took the row from a peer (`from`, when known) in this state; whether its
  // state here is such. A row taken from the member it was asked of answers that ask.
  void took(const std::string& id, bool dismissed, std::string_view from = {});
  bool relayed(const std::string& id, bool dismissed);
  // Rows `peer` asked this node for, and rows this node asks `peer` for; each taken once.
  void owe(std::string_view peer, const std::vector<std::string>& ids);
  // The rows owed to `peer`, on their way from now until `answered` (they went) or
  // `owe_again` (they did not): an ask of one on its way meanwhile owes nothing more.
  std::vector<std::string> take_owed(std::string_view peer);
  void answered(std::string_view peer, const std::vector<std::string>& ids);
  void owe_again(std::string_view peer, const std::vector<std::string>& ids);
  void ask(std::string_view peer, const std::string& id);
  // The asks to carry to `peer` now; their bound starts as they go. Asks of any peer
  // that brought nothing within their bound are first asked of the next lister that
  // holds the row (of the same peer again where none other does).
  std::vector<std::string> take_asks(std::string_view peer);
  // Asks taken for a push that did not carry them: they go on the next one.
  void asks_back(std::string_view peer, const std::vector<std::string>& ids);
  // Bytes of `peer`'s notices came: what was asked of it may be on its way behind them.
  void moving(std::string_view peer);
  // How long an ask of `peer` may bring nothing before it is asked of another.
  Clock::duration ask_bound(std::string_view peer);
  // Whether a row this node lacks was asked of another member that is still connected:
  // a second member that lists it is not asked too. Once that member goes, or the ask
  // passes its bound, the row is asked of another that is known to hold it.
  bool asked_elsewhere(std::string_view peer, const std::string& id);
  // `peer` said, on its connection `conn`, that it reads `held` and `want` lists; a peer
  // that did not is sent every row whole and never asked, as an older build takes them.
  // Forgotten with its connection, or once its own label says otherwise.
  void reads_lists(std::string_view peer, std::uint64_t conn = 0);
  bool lists_to(std::string_view peer);
  // The peer's own label came on `conn`, saying whether it reads lists; one that does
  // is then asked for the rows it listed before its label came and this node lacks.
  void heard_label(std::string_view peer, std::uint64_t conn, bool reads);
  // A row `peer` listed that this node lacks, before the peer said it reads lists.
  void lacks_listed(std::string_view peer, const std::string& id);
  // Waits until the peer's label came on `conn` (every build sends it as the connection
  // begins) or `until` passes; whether it came. A new connection's whole
  // set waits so, or it would go to a member that reads lists as to an older build.
  bool await_label(std::string_view peer, std::uint64_t conn, std::chrono::steady_clock::time_point until);
  // The peers this node is connected to, as the pump finds them. A row this node lacks
  // that a member lists is awaited from its writer while the writer is connected here
  // (it sends its rows to each member it reaches), not asked for: on a thin link it would
  // come twice. Once the writer goes, or kAwaitBound passed without a byte of its notices
  // coming, what is still awaited is asked of a member known to hold it. Each writer's
  // share is bounded as the asks are; past it a row is asked for.
  // What a peer was known to hold, and the asks each way, are forgotten on its new
  // connection: it may come back without its store. The same connection told again is
  // no new one; what the peer said on it before it was told stands.
  void connected(std::string_view peer, std::uint64_t conn = 0);
  void gone(std::string_view peer);
  bool awaits_from_writer(const std::string& id);

  // A row taken from another member, for a peer that reads no lists: it goes whole once
  // `turn` passed since this node first met it so, unless the peer shows meanwhile that
  // it holds it (an older build passes on each row it takes). Each member waits a turn
  // of its own, so the peer takes the row from the first that reaches it.
  void relay_later(std::string_view peer, const std::string& id, Clock::duration turn);
  // The rows whose turn came for `peer` and that it is not known to hold; taken once.
  std::vector<std::string> take_relays_due(std::string_view peer);
  // Whether rows are owed to `peer`: asked for, or relays whose turn came.
  bool answers_due(std::string_view peer);

 private:
  struct Known {
    std::map<std::string, bool, std::less<>> rows;  // id -> dismissed
    std::deque<std::string> order;
    void put(const std::string& id, bool dismissed, std::size_t bound);
  };
  struct Peer {
    Known known;
    std::set<std::string, std::less<>> owed, asks, unasked, answering;
    std::map<std::string, Clock::time_point, std::less<>> relays;  // id -> when its turn comes
  };
  // An ask out: of whom, and when it passes its bound (none while it waits to go).
  struct Asked {
    std::string peer;
    std::optional<Clock::time_point> sent, due;
  };
  Peer& peer_locked(std::string_view peer);
  Clock::time_point now_locked() const { return now_ ? now_() : Clock::now(); }
  Clock::duration bound_locked(std::string_view peer) const;
  // The bound of an ask of `id` of `peer`: the peer's, doubled for each bound the row's
  // asks passed already.
  Clock::duration bound_locked(std::string_view peer, const std::string& id) const;
  void ask_locked(std::string_view peer, const std::string& id);
  // Asks `id` of a member other than `not_of` that is known to hold it and reads lists;
  // whether one was.
  bool ask_a_holder_locked(const std::string& id, std::string_view not_of);
  // Asks and awaited rows past their bound go to the next lister.
  void move_overdue_locked();

  std::mutex mu_;
  std::function<Clock::time_point()> now_;
  Clock::duration period_ = std::chrono::seconds(15);
  std::map<std::string, Peer, std::less<>> peers_;
  Known took_;
  std::set<std::string, std::less<>> connected_;
  // By writer: the rows awaited from it, and when each is asked of another instead.
  std::map<std::string, std::map<std::string, Clock::time_point>, std::less<>> awaited_;
  std::map<std::string, Asked, std::less<>> asked_;  // by row id
  // By peer: how long its answers took (none before the first).
  std::map<std::string, Clock::duration, std::less<>> pace_;
  // By row: how many bounds its asks passed, until it comes.
  std::map<std::string, int, std::less<>> moved_;
  // By peer: the connection it said it reads lists on, the one its label came on, and
  // the one this node's pump holds to it.
  std::map<std::string, std::uint64_t, std::less<>> listers_, labelled_, conns_;
  std::condition_variable label_cv_;
};

// The brain's one.
PeerRows& peer_rows();

// The notice lines this build reads, as its own label tells its peers; and whether a
// peer's label says it reads every one of them.
std::vector<std::string> lines_read();
bool reads_every_line(const std::vector<std::string>& reads);

// How long this node waits before it passes a row taken from another member to `peer`,
// a peer that reads no lists: each member of the subnet but the peer and the row's
// writer has a place in an order drawn from the peer's id, the same on every member,
// and waits `step` for each place before its own and one more (the writer sends its
// rows at once). `members` are the subnet's live members.
std::chrono::steady_clock::duration relay_turn(std::string_view self, std::string_view peer, std::string_view writer,
                                               const std::vector<std::string>& members,
                                               std::chrono::steady_clock::duration step);

}  // namespace qel::brain::notif
