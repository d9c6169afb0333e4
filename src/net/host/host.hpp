// The network host: the node endpoint and everything on it — the connection table,
// the held streams, the presence hub, the op ledgers and the dials. The daemon starts
// it once and keeps it; its broker-facing calls block their (non-host) caller until
// done, each within the host's operation bound.
//
// The host's blocking work runs on its own named threads: the accept loop, one
// admission task per incoming connection, one companion per connection, one reader
// per held stream, the dials, and a ticker that stamps liveness and fires bounds.
// Stopping the host closes the endpoint and waits for all of them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/endpoint/endpoint.hpp"
#include "net/host/errors.hpp"
#include "net/host/first_records.hpp"
#include "net/host/ledger.hpp"
#include "net/host/proof.hpp"
#include "store/trust/subnet_records.hpp"
#include "net/host/seats.hpp"
#include "net/host/streams.hpp"
#include "net/host/tasks.hpp"
#include "net/quic/quic.hpp"
#include "platform/result.hpp"
#include "proto/identity.hpp"
#include "proto/json.hpp"
#include "wire/local/msg_net.hpp"
#include "wire/local/node_address.hpp"

namespace qel::net::nethost {

inline constexpr std::string_view kMeshAlpn = "qel-core/net/0";
inline constexpr std::string_view kPairAlpn = "qel-core/pair/0";
inline constexpr std::size_t kDialPermits = 24;
inline constexpr std::size_t kUnprovenCap = 32;
// Streams a peer opened that are still held on one connection; more are refused.
inline constexpr std::size_t kInboundStreamsMax = 1024;
// The application code a connection is closed with when its peer is no longer a member.
inline constexpr std::uint64_t kNotMemberCode = 1;
// How long such a connection stays open for the answers to requests that came whole
// before the removal (a message handed over is answered as such, not cut off).
inline constexpr std::chrono::milliseconds kRemovedAnswerGrace{3000};

// The node endpoint's own bind options: the family gate runs in Auto.
using RelayChoice = endpoint::RelayChoice;
using BindMode = endpoint::BindMode;

struct NetHostSettings {
  explicit NetHostSettings(proto::identity::KeyPair key) : node_key(std::move(key)) {}

  RelayChoice relay = RelayChoice::Preset;
  proto::identity::KeyPair node_key;
  SeedSource seed_source;
  BindMode mode;
  bool no_lan_discovery = false;
  // The membership proof, one runner per side; an empty runner refuses.
  SeedProofs proofs;
  // This node's membership as it reads now, taken once per look over the connections;
  // empty, or an empty check: every proven peer stays.
  std::function<MemberCheck()> member_check;
  // What a connection closed for its peer's membership tells that peer, and what an
  // incoming proof refused tells it when this is not empty; empty or none: the plain
  // reason, and nothing for a refused proof.
  std::function<std::string(std::string_view node_hex, const ProvenSubnets& proven)> removal_reason;
  // A peer whose connection proved `proven` closed it as no longer counting this node a
  // member, for `reason`; none: nobody is told.
  std::function<void(std::string_view node_hex, const ProvenSubnets& proven, std::string_view reason)> shut_out;
  // The peer pump's failed-address memory; empty: nothing remembered.
  std::function<void(std::string_view node_hex, const proto::json::JsonValue& addr)> note_failed_addr;
  std::function<void(const proto::json::JsonValue& addr)> forget_failed_addr;
  // Keeps the address a peer was proven at, dialled or accepted; empty: kept nowhere.
  std::function<void(std::string_view node_hex, const proto::json::JsonValue& addr)> record_peer_addr;
  // Binds the node endpoint; empty: the host's own bind for the mode.
  std::function<quic::Result<quic::Endpoint>(quic::BindConfig)> bind;
  // Bounds one dial, stream open or send, and an incoming connection's proof.
  std::chrono::milliseconds op_bound{10000};
  // A peer's stream whose first record brings no new byte for this long is reset.
  std::chrono::milliseconds first_record_idle = kFirstRecordIdle;
  // What the peers' first records still coming in may hold together (see first_records.hpp).
  std::uint64_t first_records_held_max = kFirstRecordsHeldMax;
  // Incoming connections still proving at once; later ones are refused at once.
  std::size_t unproven_cap = kUnprovenCap;
  // A blocking dial takes a kept connection to the peer, whoever dialled it, and a
  // submitted one a connection the peer dialled to it, instead of a handshake and proof
  // of its own; off, every dial connects anew.
  bool reuse_connections = true;
  // Serves one "qel-core/pair/0" connection on a host thread of its own; empty: every
  // such connection is closed as busy.
  std::function<void(quic::Connection)> pair_route;
};

// What a peer was seen to hold when one of its connections was proven: this node's epoch
// of each subnet it proved at this node's seed of the time, and the removals and
// readmissions that its catch-up showed, or took from this node and answered. Each is
// told by its stamp too: a peer holding a node's removal still lacks its readmission,
// and one holding an older removal of it the one that ended that readmission; and a
// removal by the seed epoch it was made under, as shown: a peer that holds it with
// another, or none, still lacks the one this node learned.
struct PeerHeld {
  struct Mark {
    std::string subnet, node, stamp;
    bool back = false;        // a readmission; else a removal
    std::uint64_t epoch = 0;  // a removal's, where it was said
    auto operator<=>(const Mark&) const = default;

    static Mark of(const store::Tombstone& t) { return {t.subnet, t.pubkey_hex, t.stamp, false, t.epoch}; }
    static Mark of(const store::Readmission& a) { return {a.subnet, a.pubkey_hex, a.stamp, true}; }
  };
  std::map<std::string, std::uint64_t> epochs;
  std::set<Mark> marks;
};

struct ConnRow {
  std::string remote_id_hex;
  std::optional<quic::Connection> connection;  // none on the loopback row
  ProvenSubnets proven_subnets;
  std::shared_ptr<std::atomic<std::uint64_t>> held_bytes = std::make_shared<std::atomic<std::uint64_t>>(0);
  bool dialled = false;
  std::string remote_addr{};  // where the peer's socket was when it was proven
  // A newer connection of the same peer took over; closed once nothing uses it.
  bool superseded = false;
  // When a stream was last opened on it, either side (steady clock, ms).
  std::shared_ptr<std::atomic<std::int64_t>> stream_at = std::make_shared<std::atomic<std::int64_t>>(0);
  // Which of this node's subnet seeds its proof was made with.
  std::string seeds_mark{};
  // Held from before the row is in the table until its "connected" is out: whoever ends
  // the row takes it before its "disconnected", so the two never go out the other way round.
  std::shared_ptr<std::mutex> announce = std::make_shared<std::mutex>();
  // Its peer is no longer a member: no new stream is taken or opened on it, and it is
  // closed once the requests that came whole before are answered.
  std::shared_ptr<std::atomic<bool>> leaving = std::make_shared<std::atomic<bool>>(false);
  // What its proof saw the peer hold; none on the loopback row.
  std::shared_ptr<const PeerHeld> held{};
};

// How many of the peers' streams have brought their first bytes: the dispatcher waits
// for the count to move instead of asking for the rows on a timer.
class StreamArrivals {
 public:
  void note() {
    {
      std::lock_guard g(mu_);
      ++count_;
    }
    cv_.notify_all();
  }
  // The count once it is past `after`, `until` passes or the host stops.
  std::uint64_t wait_past(std::uint64_t after, Deadline until, const std::atomic<bool>& stopping) {
    std::unique_lock lk(mu_);
    cv_.wait_until(lk, until, [&] { return count_ > after || stopping.load(); });
    return count_;
  }
  void wake_all() {
    { std::lock_guard g(mu_); }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t count_ = 0;
};

// The tables every task of the host shares. Lock order: conns, streams and presence
// are never held together; the stream table's lock comes before a stream's own.
struct NetShared {
  explicit NetShared(TaskGroup& tasks) : presence(tasks) {}
  std::atomic<std::uint64_t> next_conn_id{1};
  std::mutex conns_mu;
  std::map<std::uint64_t, ConnRow> conns;
  std::atomic<std::uint64_t> next_stream_id{1};
  std::mutex streams_mu;
  std::map<std::uint64_t, std::shared_ptr<HeldStream>> streams;
  std::uint64_t ring_cap = kDefaultRingChunks;
  PresenceHub presence;
  StreamArrivals arrivals;
};

struct Dialed {
  std::uint64_t conn_id = 0;
  std::string remote_id_hex;
};

// What `stream_opener` finds: nothing held, held without an opener, or the opener.
struct StreamOpener {
  bool held = false;
  std::optional<std::string> opener;
};

class NetHost {
 public:
  struct Core;
  explicit NetHost(std::shared_ptr<Core> core);
  ~NetHost();
  NetHost(const NetHost&) = delete;
  NetHost& operator=(const NetHost&) = delete;

  // Closes the endpoint and every connection and waits for the host's threads.
  void stop();

  std::string own_node_hex() const;
  // {"id","addrs":[{"Ip":...}]}; null when it cannot be written.
  proto::json::JsonValue own_addr() const;
  std::uint64_t liveness_ms() const;
  std::vector<std::string> local_addrs() const;
  // The node endpoint itself, for the pairing dials.
  quic::Endpoint endpoint() const;

  // Dials, proves and registers within the bound.
  qel::Result<Dialed, std::string> dial(const wire::msg::NodeAddress& addr);
  // The same in the background; a failure is published as "dial-failed". A connection
  // that stands to the peer, whichever side dialled it, answers it as it answers a dial:
  // its "connected" is published again.
  void submit_dial(const wire::msg::NodeAddress& addr, std::string node_id_hex);

  // `urgent`: its bytes go before the connection's other streams' (a message's).
  qel::Result<std::uint64_t, HostError> open_stream(std::uint64_t conn_id, StreamLifetime lifetime,
                                                    bool urgent = false);
  // Bounded by time without progress (HeldStream::send), told to `progress` as it moves.
  qel::Result<void, HostError> send_on_stream(std::uint64_t stream_id, std::string_view bytes, bool finish,
                                              const SendProgress& progress = {});
  bool retire_stream(std::uint64_t stream_id);
  bool retire_stream_terminal(std::uint64_t stream_id);
  // A stream this node opened and has not finished, whose opener is gone: reset both ways
  // on the wire and retired for good. False (and nothing done) for any other stream.
  bool reset_unfinished_stream(std::uint64_t stream_id);
  // Whether the table holds it.
  bool holds_stream(std::uint64_t stream_id);

  qel::Result<void, HostError> attach_stream_subscriber(std::uint64_t stream_id, SinkPtr sink, std::uint64_t from_seq);
  bool release_stream_subscriber(std::uint64_t stream_id, SinkKey key);
  void drop_stream_subscriber_for(std::uint64_t stream_id, SinkKey key);
  qel::Result<void, HostError> attach_presence_subscriber(SinkPtr sink, std::uint64_t from_seq);
  void drop_presence_subscriber_for(SinkKey key);

  // From now on each peer's stream is first offered, with its first line, to `take`;
  // a stream taken is left out of the listing.
  void set_stream_taker(TakeStream take);
  std::vector<wire::msg::NetStreamInfo> list_streams();
  // The count of peers' streams that have brought bytes, once past `after` or at `until`.
  std::uint64_t wait_stream_arrival(std::uint64_t after, Deadline until);
  StreamOpener stream_opener(std::uint64_t stream_id);
  // Since the connection a held stream is on last heard the peer (any packet); none when
  // the stream or its connection is gone.
  std::optional<std::chrono::nanoseconds> stream_conn_quiet(std::uint64_t stream_id);
  // (held, seated)
  std::pair<std::uint64_t, std::uint64_t> stream_counts();
  // The bytes of the peers' first records still coming in, or of one peer's.
  std::uint64_t first_record_bytes(std::string_view peer_hex = {});
  std::set<std::uint64_t> inbound_stream_ids(std::uint64_t conn_id);
  void set_hold_limit(std::uint64_t stream_id, std::uint64_t limit);
  std::optional<std::pair<std::string, bool>> drain_stream(std::uint64_t stream_id);
  Dialed ensure_loopback_peer();
  qel::Result<std::pair<std::uint64_t, std::uint64_t>, HostError> open_loopback_pair();

  void dial_ledger_record(wire::msg::Minter m, std::uint64_t op_id, std::uint64_t conn_id);
  std::optional<std::uint64_t> dial_ledger_get(wire::msg::Minter m, std::uint64_t op_id);
  void open_ledger_record(wire::msg::Minter m, std::uint64_t op_id, std::uint64_t stream_id);
  std::optional<std::uint64_t> open_ledger_get(wire::msg::Minter m, std::uint64_t op_id);
  // Why the connection or stream an op produced is no longer held, when this host held
  // it: none for one it never held (a repeat of an op from before the daemon started).
  std::optional<std::string> dial_ledger_ended(wire::msg::Minter m, std::uint64_t op_id);
  std::optional<std::string> open_ledger_ended(wire::msg::Minter m, std::uint64_t op_id);

  std::optional<std::string> conn_remote_id(std::uint64_t conn_id);
  // Null for the loopback row, a gone row, or no known address.
  proto::json::JsonValue conn_remote_addr(std::uint64_t conn_id);
  std::uint64_t conn_count();
  void set_proof_context(ProofContext ctx);
  // Closes every connection whose peer `member_check` no longer counts and drops it,
  // with its streams, from the table at once; the peers of the ones it closed.
  std::vector<std::string> close_removed_peers();
  // Dials anew, in the background, each peer this node holds an open connection with, at
  // the address that connection reaches: the new proof's catch-up hands the peer this
  // node's roster as it reads now (a tombstone among it), and the new connection takes
  // the place of the old. With `choose`, only the peers it picks out of those (sorted).
  // The peers dialled.
  // A peer already being proven afresh is not dialled again until that proof is done.
  std::vector<std::string> reprove_peers(
      const std::function<std::vector<std::string>(const std::vector<std::string>&)>& choose = {});
  // Each peer this node holds an open connection with, and what the proofs of those
  // connections saw it hold, together.
  std::map<std::string, PeerHeld> peers_held();

  NetShared& shared();
  std::size_t unproven_now() const;
  std::size_t dial_permits_free() const;
  // The host's threads still running (none once stopped).
  std::size_t tasks_running() const;
  std::size_t ledger_sizes() const;

 private:
  std::shared_ptr<Core> core_;
};

qel::Result<std::shared_ptr<NetHost>, std::string> start_net_host(NetHostSettings settings);

// The relay URLs of an address value, in order: its "addrs" entries that are {"Relay": text}.
std::vector<std::string> relay_urls(const proto::json::JsonValue& addr);
std::optional<std::string> first_relay_url(const proto::json::JsonValue& addr);

}  // namespace qel::net::nethost
