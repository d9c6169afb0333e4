// The inside of the QUIC layer, shared by its .cpp files only (it pulls in Asio,
// ngtcp2 and GnuTLS, so nothing outside src/net/quic includes it).
//
// Locking: every ngtcp2 and GnuTLS call runs with the endpoint's mutex held, either in
// a handler on the endpoint's strand (which holds the mutex for its whole run) or on a
// caller thread: one that writes, finishes or resets sends what it queued itself, and
// one waiting for its stream may read and answer the endpoint's datagrams itself (the
// poller, below), rather than waking a worker for it. So the library callbacks touch
// the shared state freely.
// Whoever changes state under the mutex marks what it changed ("touch"), and wakes
// only the waiters of that: a stream's readers and writers wait on the stream's
// condition variable, open_bi, accept_bi and closed() on the connection's, accept and
// connect on the endpoint's. Nothing waits while holding the mutex except on those
// condition variables, and no strand handler waits.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sys/socket.h>

#include <asio.hpp>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "net/quic/module.hpp"
#include "net/quic/quic.hpp"

namespace qel::net::quic::detail {

// The process-wide runtime: one io_context run by two threads named "qel-broker-net".
asio::io_context& io();

ngtcp2_tstamp now_ts();
Clock::time_point to_time_point(ngtcp2_tstamp ts);

// Flow control windows. Offsets are extended only as the reader consumes, so the
// unread bytes a peer can make us hold on one connection never pass kConnWindow.
inline constexpr std::uint64_t kStreamWindow = 1024 * 1024;
inline constexpr std::uint64_t kConnWindow = 4 * 1024 * 1024;
// While other streams wait, an urgent one sends this many packets for each of theirs: a
// message goes first, yet what else the connection carries (a reply the peer waits on, a
// push) keeps moving, so no bound on its progress takes a busy link for a dead one.
inline constexpr int kUrgentTurns = 3;
inline constexpr double kPathHeldRounds = 2.0;
// A probe that went unanswered goes again no larger than this: a queue that another
// sender keeps full drops a full-size packet while a small one still fits beside it, and
// its answer ends the doubling of the probe timer, which otherwise leaves the path unused
// for minutes once the queue frees.
inline constexpr std::size_t kUnansweredProbe = 400;
inline constexpr std::uint64_t kMaxBidiStreams = 128;
// Of the streams the peer lets this side open, what an open that spares them leaves to
// the others (a bulk stream leaves them to messages): however many bulk streams wait at
// the peer, a message still gets one.
inline constexpr std::uint64_t kSparedStreams = 16;
// Bytes a writer may have in flight (unsent plus unacknowledged) on one stream.
inline constexpr std::uint64_t kSendBuffer = 1024 * 1024;
inline constexpr std::size_t kScidLen = 16;
inline constexpr std::size_t kMaxPacket = 1452;
// On loopback nothing on the path is smaller than the interface's 64 KiB, so a packet
// carries up to this much (under IPv6's 65,488-byte payload limit on lo).
inline constexpr std::size_t kLoopbackPacket = 65000;
// The hosts whose paths' probe timeouts an endpoint keeps for its next handshakes.
inline constexpr std::size_t kPathsKept = 4096;

struct SockAddr {
  sockaddr_storage ss{};
  socklen_t len = 0;

  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&ss); }
  sockaddr* sa() { return reinterpret_cast<sockaddr*>(&ss); }
  bool v6() const { return ss.ss_family == AF_INET6; }
  std::uint16_t port() const;
  bool unspecified() const;
  bool loopback() const;
  std::string text() const;  // "127.0.0.1:4433" or "[::1]:4433"
  bool operator==(const SockAddr& o) const;
};

// Reads "1.2.3.4:5" or "[::1]:5".
std::optional<SockAddr> parse_addr(std::string_view text);

struct StreamCore {
  std::int64_t id = -1;
  bool local = false;  // opened by this side

  // Send side: chunks stay until the peer acknowledges them (ngtcp2 keeps pointers).
  std::deque<Bytes> chunks;
  std::uint64_t chunks_base = 0;  // stream offset of chunks.front()[0]
  std::uint64_t written = 0;      // bytes accepted from the writer
  std::uint64_t handed = 0;       // bytes given to ngtcp2
  std::uint64_t acked = 0;
  bool fin_wanted = false;
  bool fin_sent = false;
  bool blocked = false;      // stream flow control holds it
  bool send_shut = false;    // reset by us, or stopped by the peer
  bool peer_stopped = false;
  std::optional<std::uint64_t> reset_code;  // a reset this side asked for, not yet sent

  // Receive side.
  std::deque<Bytes> rbuf;
  std::size_t rfront = 0;  // bytes of rbuf.front() already read
  std::size_t unread = 0;
  bool recv_fin = false;
  std::optional<std::uint64_t> peer_reset;
  bool read_stopped = false;
  std::optional<std::uint64_t> stop_code;  // a stop this side asked for, not yet sent
  std::uint64_t to_extend = 0;             // consumed, not yet granted back
  // Paced: read bytes free the connection's window at once, the stream's only when
  // its reader grants them (what it passed on), so a stream read for a slow consumer
  // holds back its own sender and no other stream of the connection.
  bool paced = false;
  std::uint64_t withheld = 0;  // read, not yet granted

  bool closed = false;  // ngtcp2 is done with it
  bool urgent = false;  // its bytes go before those of the connection's other streams

  std::condition_variable cv;  // its reader and writer wait here
  bool touched = false;        // queued for a wake-up
  std::uint64_t unflushed_credit = 0;  // consumed since a read last flushed

  bool send_pending() const {
    return !send_shut && !blocked && (handed < written || (fin_wanted && !fin_sent));
  }
};

struct EndpointCore;

struct ConnCore : std::enable_shared_from_this<ConnCore> {
  enum class State : std::uint8_t { Handshaking, Open, Closing, Draining, Gone };

  std::shared_ptr<EndpointCore> ep;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t session = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  bool server = false;
  std::size_t sock = 0;
  SockAddr local, remote;
  // Both ends on this machine: large datagrams, no path MTU probing, no pacing.
  bool loopback = false;
  Bytes txbuf;  // one outgoing packet
  std::unique_ptr<asio::steady_timer> timer;
  ngtcp2_tstamp timer_at = UINT64_MAX;

  State state = State::Handshaking;
  std::uint64_t stable_id = 0;
  NodeId expected{};  // the dialled id (client)
  NodeId remote_id{};
  bool have_remote = false;
  std::string offered_alpn;  // client
  std::string alpn;
  std::string verify_note;  // why our verify callback refused the peer
  bool completed = false;
  bool confirmed = false;
  bool counted_pending = false;  // in the endpoint's count of incoming handshakes
  // An incoming handshake from no address a member was last proven at: counted among
  // the strangers' (under its address when it answered a Retry) while in its handshake.
  bool stranger = false;
  std::string proven_source;  // its address, when it answered a Retry
  std::optional<Error> failure;  // the handshake failed
  std::optional<CloseInfo> close_info;
  Bytes close_pkt;  // resent while in the closing period
  ngtcp2_tstamp gone_at = 0;
  ngtcp2_tstamp heard_at = 0;  // the last packet the peer sent that we read
  ngtcp2_tstamp begun_at = 0;  // when its handshake began (an accepted one: its first packet came)
  ngtcp2_tstamp moved_at = 0;  // the peer's handshake bytes last came (new CRYPTO data)
  std::uint64_t stream_in = 0;  // stream bytes the peer sent, each counted once
  int pinging = 0;             // callers waiting to hear from the peer; a PTO keep-alive meanwhile
  ngtcp2_tstamp unanswered_since = 0;  // the first send still in flight since the peer was last heard; 0: none
  ngtcp2_duration keep_alive = static_cast<ngtcp2_duration>(std::chrono::nanoseconds(kKeepAlive).count());

  std::map<std::int64_t, std::shared_ptr<StreamCore>> streams;
  // The stream that sent last: the next flush starts after it, so that when the
  // congestion window lets only a packet or two out at a time the streams still take
  // turns, and none waits behind lower-numbered ones until its writer gives up.
  std::int64_t sent_last = -1;
  // The next stream to send, urgent ones first and of those the one with least left, each
  // kind taking turns after `sent_last`; while others wait, one of theirs after every
  // kUrgentTurns urgent packets.
  std::shared_ptr<StreamCore> next_to_send();
  bool had_urgent = false;  // a stream of it was marked urgent: the turns look for one
  int urgent_run = 0;       // urgent packets in a row since another stream last had a turn
  std::int64_t other_last = -1;  // the stream that took the others' last turn beside an urgent one
  std::deque<std::shared_ptr<StreamCore>> incoming;  // peer-opened, not yet accepted
  std::deque<std::shared_ptr<StreamCore>> opened;    // opened for a waiting open_bi
  int want_open = 0;
  // The same for the opens that spare the last kSparedStreams of the peer's credit.
  std::deque<std::shared_ptr<StreamCore>> opened_sparing;
  int want_sparing = 0;
  // This side's bidirectional streams: opened, and closed here. The peer gives one back
  // for each it closes, and it closes one only once the last acknowledgements of it cross
  // the path: while more are closed here than it gave back, a stream is on its way.
  std::uint64_t local_opened = 0;
  std::uint64_t local_closed = 0;
  // Whether the stream an open waits for is held by the path, not by the peer: a stream
  // this side ended (finished or reset) is not yet given back, and the peer is heard.
  bool stream_on_way() const;
  std::size_t buffered = 0;      // unread received bytes across streams
  std::uint64_t conn_extend = 0; // consumed, not yet granted back
  std::vector<std::string> cid_keys;

  struct PendingClose {
    std::uint64_t code = 0;
    std::string reason;
    ngtcp2_tstamp until = 0;
  };
  std::optional<PendingClose> pending_close;
  bool kick_posted = false;

  // Wake-ups: open_bi, accept_bi and closed() wait on cv.
  std::condition_variable cv;
  bool touched_conn = false;
  bool queued = false;  // in the endpoint's touched list
  bool needs_flush = false;  // packets were read; flush once the batch is in
  std::uint64_t unflushed_credit = 0;  // consumed on all streams since a read last flushed
  std::vector<std::shared_ptr<StreamCore>> touched_streams;

  ~ConnCore();

  // All of these run with the endpoint's mutex held.
  int init_tls();
  void on_packet(const SockAddr& local_addr, const SockAddr& remote_addr, const std::uint8_t* data, std::size_t len);
  void flush();
  void on_timer();
  void arm_timer();
  // After a flush: whether sent packets wait unanswered, and the keep-alive for the streams open.
  void note_in_flight(ngtcp2_tstamp ts);
  // How long sent packets may wait unanswered before the peer is taken for gone.
  ngtcp2_duration unanswered_for() const;
  ngtcp2_duration keep_alive_wanted() const;
  // What is out already fills what the path holds: kPathHeldRounds of what it delivers in
  // its shortest round trip (two packets at least). On a thin path the window grows
  // past that into the bottleneck's queue, and a sender that keeps the queue full has
  // every other sender's packets dropped there for as long as it sends.
  bool path_full() const;
  // How large a packet may be: kUnansweredProbe while a probe goes unanswered.
  std::size_t probe_packet() const;
  // How long a handshake may go without a packet of the peer's: the endpoint's bound, or
  // two of the path's probe timeouts (its own, or the last one a connection on it
  // measured) where those are longer; never past the idle timeout.
  ngtcp2_duration handshake_quiet_bound() const;
  // Since when the handshake stands: the dialler, the last packet from the peer; the
  // accepting side, the last of the peer's own handshake bytes (its ClientHello, its
  // flight), so that a peer which only pings or answers holds no seat past the bound.
  // Either way its start when nothing came yet.
  ngtcp2_tstamp handshake_quiet_since() const {
    const auto last = server ? moved_at : heard_at;
    return last ? last : begun_at;
  }
  // An accepted handshake is done within this of its first packet, however it moves.
  ngtcp2_tstamp handshake_backstop() const;
  void handle_error(int rv);
  void start_close(std::uint64_t code, std::string_view reason, CloseInfo info);
  void send_close(const ngtcp2_connection_close_error& e);
  void enter_draining();
  void fail_handshake(Error e, CloseInfo::Cause cause);
  void finish_gone();
  void kick();  // posts a flush (caller holds the mutex)
  // Sends what the caller queued from its own thread (caller holds the mutex).
  void flush_now();
  void touch(const std::shared_ptr<StreamCore>& s);
  void touch_conn();  // a connection-level change: its own waiters and the endpoint's
  void touch_all();   // it ended: every waiter on it
  void queue_wake();
  void wake();        // notifies what was touched
  void apply_user_requests();
  std::size_t send_packet(const std::uint8_t* data, std::size_t len);
};

struct EndpointCore : std::enable_shared_from_this<EndpointCore> {
  EndpointCore();
  ~EndpointCore();

  asio::strand<asio::io_context::executor_type> strand;
  std::mutex mu;
  std::condition_variable cv;

  NodeId id{};
  std::vector<std::string> alpns;
  bool x509 = false;
  bool has_key = true;
  std::string priority;
  gnutls_certificate_credentials_t cred = nullptr;
  std::size_t max_pending_handshakes = 64;
  ngtcp2_duration handshake_timeout = 0;
  // Address validation: past `retry_above` handshakes in progress, a new caller is
  // answered with a Retry and admitted only once it returns the token, so a flood from
  // addresses that cannot answer holds no state. A proven address has at most
  // `max_per_source` handshakes in progress at once.
  std::size_t retry_above = 16;
  std::size_t max_per_source = 16;
  std::map<std::string, std::size_t> proven_pending;  // strangers' by proven address
  // Strangers (callers from no address a member was last proven at) hold at most
  // `max_stranger_handshakes` of the handshakes at once; a member's caller always finds a
  // seat: when all are held, the oldest stranger's handshake gives way to it.
  std::size_t max_stranger_handshakes = 32;
  std::size_t stranger_pending = 0;
  // Where each member was last proven (by address, without the port), and how many
  // members were proven at each; kPathsKept members at most, the first ones let go.
  std::map<NodeId, std::string> member_at;
  std::map<std::string, std::size_t> member_sources;
  bool member_source(const SockAddr& remote) const;
  // Frees a seat for a member: the oldest stranger's handshake ends; false when none is held.
  bool make_way_for_member();
  // While admission is engaged: since when, the last caller it held back, and counts
  // for the line that says it has ended.
  bool admission_on = false;
  ngtcp2_duration admission_quiet = 0;
  ngtcp2_tstamp admission_since = 0, admission_last = 0;
  std::uint64_t retries_sent = 0, refused = 0, gave_way = 0;
  // The strangers' handshakes by their address (forged ones too), and the most they
  // held at once while admission was engaged: how many, from how many addresses, the
  // most from one.
  std::map<std::string, std::size_t> stranger_sources;
  struct Share {
    std::size_t held = 0, addresses = 0, most_from_one = 0;
  };
  Share strangers_now() const;
  Share strangers_peak;
  static std::string share_text(const Share& s);
  std::unique_ptr<asio::steady_timer> admission_timer;

  struct Sock {
    std::unique_ptr<asio::ip::udp::socket> s;
    SockAddr bound;
    bool armed = false;  // a worker waits for it to be readable
  };
  std::vector<Sock> socks;
  std::map<std::string, std::shared_ptr<ConnCore>> cids;
  std::set<std::shared_ptr<ConnCore>> conns;
  std::deque<std::shared_ptr<ConnCore>> accept_q;
  std::size_t pending_handshakes = 0;
  bool closed = false;
  std::uint8_t reset_secret[32]{};
  std::vector<std::shared_ptr<ConnCore>> touched;  // connections with waiters to wake
  bool touched_ep = false;                          // accept and connect waiters
  std::vector<std::shared_ptr<ConnCore>> to_flush;  // read packets in the current batch

  // A caller that waits for its stream reads the sockets itself ("the poller"), so the
  // packet it waits for wakes it directly rather than a worker that then wakes it. One
  // at a time; while it polls, the workers leave the sockets to it, and anything that
  // changes for it from elsewhere wakes it through wake_fd.
  bool polling = false;
  std::thread::id poller;
  int wake_fd = -1;
  // The workers take the sockets back only when no caller has polled again shortly
  // after the last one stopped: a reader between two reads would else have a worker
  // woken by its next packet too.
  std::unique_ptr<asio::steady_timer> rearm;
  bool rearm_pending = false;
  // Where each node was last reached or reached us from, the latest first.
  std::map<NodeId, std::vector<std::string>> addr_cache;
  std::string discovery_file;
  bool discovery = true;
  std::function<std::vector<std::string>(const NodeId&)> lan_lookup;

  // Strand side.
  void start_receive(std::size_t i);
  void on_readable(std::size_t i);
  void flush_batch();
  void wake_then_flush();
  void on_datagram(std::size_t i, const SockAddr& local, const SockAddr& remote, const std::uint8_t* data,
                   std::size_t len);
  void accept_new(std::size_t i, const SockAddr& local, const SockAddr& remote, const std::uint8_t* data,
                  std::size_t len);
  void send_retry(std::size_t i, const SockAddr& local, const SockAddr& remote, const ngtcp2_pkt_hd& hd);
  void send_refusal(std::size_t i, const SockAddr& local, const SockAddr& remote, const ngtcp2_pkt_hd& hd,
                    std::uint64_t code, std::string_view why);
  // Admission held a caller back: with a Retry, a refusal, or a stranger's handshake
  // that gave way; said once when it engages and once when it ends.
  enum class HeldBack : std::uint8_t { Retry, Refused, GaveWay };
  void note_admission(HeldBack how);
  void check_admission();
  // A server connection's handshake is over (done or given up): out of the counts.
  void handshake_over(ConnCore& c);
  void send_to(std::size_t sock, const SockAddr& local, const SockAddr& remote, const std::uint8_t* data,
               std::size_t len);
  std::shared_ptr<ConnCore> dial(const NodeId& id, const SockAddr& remote, const std::string& alpn);
  void shut_down();
  void forget(ConnCore* c);
  void add_cid(ConnCore* c, const std::uint8_t* data, std::size_t len);
  void remove_cid(const std::uint8_t* data, std::size_t len);
  // Puts `addr` first among the node's cached addresses (caller holds the mutex).
  void note_addr(const NodeId& id, const std::string& addr);
  // The probe timeout a confirmed connection measured on the path to `remote`'s host,
  // kept for the next handshake there (kPathsKept hosts, the first ones let go).
  void note_path_pto(const SockAddr& remote, ngtcp2_duration pto);
  ngtcp2_duration path_pto(const SockAddr& remote) const;
  std::map<std::string, ngtcp2_duration> path_ptos;

  // Wakes the waiters of what was touched (caller holds the mutex).
  void wake();
  // Interrupts the poller's wait, if a caller polls.
  void poke_poller();
  // Reads what is waiting on socket i and answers it, leaving the socket unarmed.
  void read_batch(std::size_t i);
  // Waits (lk held on mu) until pred() or the deadline, as the poller when there is
  // none yet, else on cv; true when pred() holds.
  bool wait_for(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, Deadline deadline,
                const std::function<bool()>& pred);

  // Runs fn on the strand with the mutex held and waits for it; fn runs at once when
  // already on the strand.
  void run_sync(const std::function<void()>& fn);
};

// ngtcp2 set-up shared by the dialling and the accepting side.
ngtcp2_callbacks make_callbacks(bool server);
void make_settings(ngtcp2_settings& s, const EndpointCore& ep, bool loopback);
void make_params(ngtcp2_transport_params& p);
std::shared_ptr<ConnCore> new_conn(const std::shared_ptr<EndpointCore>& ep, bool server, const SockAddr& remote);

// TLS: the endpoint's credential and a connection's session.
Result<void> make_credential(EndpointCore& ep, const BindConfig& cfg);
int make_session(ConnCore& c);
// "peer presented endpoint {hex}, expected {hex}".
std::string id_mismatch_text(const NodeId& got, const NodeId& want);
std::string hex(std::span<const std::uint8_t> b);
void random_bytes(std::uint8_t* out, std::size_t n);

// Discovery directory.
Result<std::string> announce(const NodeId& id, const std::vector<SockAddr>& bound);
void withdraw(const std::string& file);
std::vector<std::string> discover(const NodeId& id);

// Handle innards.
struct ConnHandle {
  std::shared_ptr<ConnCore> core;
  ~ConnHandle();
};

}  // namespace qel::net::quic::detail

namespace qel::net::quic {

struct Endpoint::Impl {
  std::shared_ptr<detail::EndpointCore> core;
  ~Impl();
};

struct Connection::Impl {
  std::shared_ptr<detail::ConnHandle> handle;
  detail::ConnCore& c() const { return *handle->core; }
};

struct SendStream::Impl {
  std::shared_ptr<detail::ConnHandle> conn;
  std::shared_ptr<detail::StreamCore> s;
  ~Impl();
};

struct RecvStream::Impl {
  std::shared_ptr<detail::ConnHandle> conn;
  std::shared_ptr<detail::StreamCore> s;
  ~Impl();
};

}  // namespace qel::net::quic
