// Authenticated QUIC between nodes addressed by their Ed25519 key.
//
// The node's key is its TLS key (TLS 1.3, raw public keys on both sides), so a
// connection's remote id is proven by the handshake: a dialler refuses a key that is
// not the one it dialled, an acceptor records the key it was shown.
//
// Every handle is thread-safe and cheap to copy; blocking calls take a deadline and
// fail with Kind::TimedOut once it passes. The protocol work runs on a process-wide
// pair of worker threads named "qel-broker-net", one strand per endpoint, except what a
// blocking call does on its caller's thread to save a wake-up: a write sends its
// packets, and a read waiting for data reads the endpoint's datagrams. The blocking
// calls are for other threads than the workers.
//
// Lifetimes: an endpoint closes when its last handle goes. A connection closes (code 0)
// when its last handle and the last of its streams go. A send side dropped before
// finish() is reset, a receive side dropped before the end is stopped, both with code 0.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "proto/identity.hpp"

namespace qel::net::quic {

using NodeId = std::array<std::uint8_t, 32>;
using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;
using Bytes = std::vector<std::uint8_t>;

inline constexpr std::chrono::seconds kKeepAlive{15};
inline constexpr std::chrono::seconds kIdleTimeout{60};
// A killed peer says nothing and only the idle timeout would end its connection: once
// the handshake is confirmed the peer is asked this often, with or without a stream
// open, and a peer that leaves what was sent to it unanswered for kUnansweredFor is
// taken for gone. So a remote attach and the listings, which read the same connection,
// hear of a death within one bound.
inline constexpr std::chrono::seconds kLiveKeepAlive{2};
// The accepting side asks only after longer: a ping goes once nothing came for the while,
// so both sides on the same period asked together, and on a thin link shared by many
// peers their pings and answers took a quarter of it. The dialler's pings keep the
// accepting side's from going while it lives.
inline constexpr std::chrono::milliseconds kLiveKeepAliveAccepted{3000};
inline constexpr std::chrono::seconds kUnansweredFor{5};
// A peer that has not answered is asked again this many times, each at least one of the
// connection's own loss-detection times (its PTO, which follows the round trips it
// measures) after the last, and is taken for gone only once all went unanswered: so the
// bound is that many PTOs where longer than kUnansweredFor, never past the idle timeout.
// A slow link that still moves answers late, not never, and a thin one whose full queue
// drops a third of what comes in still lets one answer in five through; with three PTOs,
// the two asks that fitted were now and then both lost behind such a link.
inline constexpr int kUnansweredAsks = 5;
constexpr std::chrono::nanoseconds unanswered_bound(std::chrono::nanoseconds pto) {
  return std::clamp<std::chrono::nanoseconds>(pto * kUnansweredAsks, kUnansweredFor, kIdleTimeout);
}
// A write that saw none of its stream's bytes acknowledged for its stall ends only when
// what holds it is the peer, not the path: none of its bytes are out unacknowledged and
// flow control leaves it no room for the rest (the peer's reader takes nothing), or the
// connection has heard nothing of the peer for longer than its round trips allow, and
// never less than the stall. Behind a deep queue, or while a loss is resent, the
// acknowledgements are late, not gone.
constexpr bool write_stalls(bool on_path, std::chrono::nanoseconds quiet, std::chrono::nanoseconds stall,
                            std::chrono::nanoseconds pto) {
  return !on_path || quiet >= std::max(stall, unanswered_bound(pto));
}
// A handshake ends once it heard nothing of the peer for this long, or for two of the
// path's own probe timeouts where longer (never past the idle timeout); one that hears the
// peer goes on past its caller's deadline, up to kHandshakeBackstop more.
inline constexpr std::chrono::seconds kHandshakeTimeout{10};
inline constexpr std::chrono::minutes kHandshakeBackstop{2};
inline constexpr std::chrono::seconds kAdmissionQuiet{30};

// The transport close of TLS alert 120, no_application_protocol (QUIC's crypto errors
// are 0x100 + the alert).
inline constexpr std::uint64_t kNoCommonAlpnClose = 0x100 + 120;

// How a connection ended.
struct CloseInfo {
  enum class Cause : std::uint8_t {
    Local,            // close() on this side
    PeerApplication,  // the peer closed with an application code
    PeerTransport,    // the peer closed with a transport error
    Idle,             // no packets for the idle timeout
    HandshakeFailed,  // never became usable
    EndpointClosed,   // the local endpoint was closed under it
  };
  Cause cause = Cause::Local;
  std::uint64_t code = 0;
  std::string reason;
  // e.g. "closed by peer: 1 (pairing busy)"
  std::string text;
  // The peer refused every protocol this side offered (TLS no_application_protocol).
  bool no_common_alpn() const { return cause == Cause::PeerTransport && code == kNoCommonAlpnClose; }
  bool operator==(const CloseInfo&) const = default;
};

struct Error {
  enum class Kind : std::uint8_t {
    Closed,    // the connection or endpoint is gone (either side, idle, or failed)
    Reset,     // the peer reset the stream or asked us to stop sending
    Finished,  // the peer's data ended before what was asked for
    TooLarge,  // read_to_end went past its limit
    TimedOut,  // the deadline passed
    Refused,   // the handshake failed: wrong key, no key, no common ALPN
    Io,        // a socket failed
    Invalid,   // a bad argument: unparsable address, no address known, ...
  };
  Kind kind = Kind::Io;
  std::string text;  // display text, shown to users unchanged
  // How the peer closed the connection, when its close is why the handshake failed.
  std::optional<CloseInfo> peer_close{};
};

template <class T>
using Result = qel::Result<T, Error>;

class SendStream {
 public:
  std::uint64_t id() const;
  // Blocks while flow control holds the data back.
  Result<void> write_all(std::span<const std::uint8_t> bytes, Deadline deadline);
  Result<void> write_all(std::string_view bytes, Deadline deadline);
  // Ends the stream after what was written.
  Result<void> finish();
  void reset(std::uint64_t code);
  // A write bounded by time without progress, not by a deadline: it goes on for as long
  // as the peer keeps acknowledging the stream's bytes, and fails with Kind::TimedOut
  // once it acknowledged none of them for `stall` while the peer, not the path, holds
  // them back (write_stalls: a slow or deep link is not a dead one).
  // `taken`, where given, is called (without the connection's lock) each time the peer
  // acknowledges more while the write waits for room, and each stall that passes while
  // the path holds it: the write moves then too.
  Result<void> write_while_taken(std::string_view bytes, std::chrono::nanoseconds stall,
                                 const std::function<void()>& taken = {});
  // Waits, on the same terms, until at most `at_most` of the bytes written (and the end,
  // once finished) wait for the peer's acknowledgement; how many still do. `taken` as above.
  Result<std::uint64_t> wait_taken(std::uint64_t at_most, std::chrono::nanoseconds stall,
                                   const std::function<void()>& taken = {});
  // Whether every byte written and the end went out at least once (or the peer took
  // every byte): only then may the peer hold the whole stream.
  bool sent_whole() const;
  // Marks the stream urgent: while it has bytes to send they go before those of the
  // connection's other streams, which take turns with what is left.
  void set_urgent();

  struct Impl;
  explicit SendStream(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<Impl> impl_;
};

class RecvStream {
 public:
  std::uint64_t id() const;
  // Up to `max` bytes as soon as any are there; none once the peer finished.
  Result<std::optional<Bytes>> read_chunk(std::size_t max, Deadline deadline);
  // Exactly out.size() bytes, or Kind::Finished when the stream ends first.
  Result<void> read_exact(std::span<std::uint8_t> out, Deadline deadline);
  // Everything up to the peer's finish; Kind::TooLarge past `limit` bytes.
  Result<Bytes> read_to_end(std::size_t limit, Deadline deadline);
  // Tells the peer we read no more.
  void stop(std::uint64_t code);
  // From now on what is read frees the connection's window at once but the stream's
  // only through grant(): the peer may have at most a stream window ahead of what was
  // granted. grant() counts only bytes already read.
  void pace();
  void grant(std::uint64_t n);

  struct Impl;
  explicit RecvStream(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<Impl> impl_;
};

struct BiStream {
  SendStream send;
  RecvStream recv;
};

class Connection {
 public:
  // The authenticated key of the other side.
  const NodeId& remote_id() const;
  std::string remote_id_hex() const;
  // The negotiated protocol identifier.
  const std::string& alpn() const;
  // The peer's socket address, "127.0.0.1:4433" or "[::1]:4433".
  std::string remote_addr() const;
  // Counted from 1 per process, never reused.
  std::uint64_t stable_id() const;
  // Received bytes not yet read, across the connection's streams; flow control keeps
  // it at or under 4 MiB whatever the peer sends.
  std::size_t buffered_bytes() const;

  // Whether an open may take the last of the streams the peer lets this side open.
  // `SpareForOthers` (a bulk stream) waits while only those are left, so a message
  // opened beside however many bulk streams still gets one. Past the deadline it waits
  // on, up to the idle timeout more, while the stream is on its way: the peer is heard and
  // has yet to give back a stream this side ended, as it does once the ends of it have
  // crossed the path both ways.
  enum class Share : std::uint8_t { TakeAny, SpareForOthers };
  Result<BiStream> open_bi(Deadline deadline, Share share = Share::TakeAny);
  Result<BiStream> accept_bi(Deadline deadline);

  // Closes at once with an application code and reason. Data already finished is
  // given a short bound to be acknowledged first.
  void close(std::uint64_t code, std::string_view reason);
  // Blocks until the connection has ended, or the deadline; none on timeout.
  std::optional<CloseInfo> closed(Deadline deadline) const;
  // Without waiting: none while it is open.
  std::optional<CloseInfo> close_info() const;
  // Since the last packet read from the peer (the handshake's included). A live peer
  // is heard at least once per keep-alive period: it answers ours.
  std::chrono::nanoseconds quiet_for() const;
  // The probe timeout the connection's round trips make: how long an answer may take.
  std::chrono::nanoseconds pto() const;
  // Asks the peer for an answer (a PING) and waits for any packet from it: false when
  // none came by the deadline or the connection ended.
  bool ping(Deadline deadline);
  // The stream bytes the peer has sent on it, each counted once: what it says, not its
  // pings or answers.
  std::uint64_t stream_bytes_in() const;
  // When it began: the dial, or the first packet of an incoming one.
  Clock::time_point began() const;

  struct Impl;
  explicit Connection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<Impl> impl_;
};

struct BindConfig {
  proto::identity::KeyPair key;
  // Accepted protocol identifiers, in the caller's order; a dial offers one of them.
  std::vector<std::string> alpns;
  // Socket address texts: "127.0.0.1:0", "[::1]:0", "0.0.0.0:4433", "[::]:0".
  std::vector<std::string> bind_addrs;
  // Announce the bound loopback addresses in the machine-local discovery directory,
  // and look peers up there.
  bool discovery = true;
  // The self-signed certificate of the same key instead of the raw key.
  bool x509 = false;
  // Tests only: show this public key while signing with `key`'s secret.
  std::optional<NodeId> shown_key = std::nullopt;
  // Tests only: present no key at all.
  bool no_key = false;
  // Incoming connections still in their handshake; more are refused, but a caller from
  // an address a member was last proven at (note_member), once it answered a Retry,
  // takes the seat of the oldest stranger's handshake.
  std::size_t max_pending_handshakes = 64;
  // Past this many in their handshake, a new caller must first prove its address by
  // answering a Retry, so a flood from addresses that cannot answer holds nothing;
  // strangers hold at most `max_stranger_handshakes` in all, a proven address of theirs
  // at most `max_per_source`. Admission engaging and ending are logged on standard error,
  // with the strangers' share.
  std::size_t retry_above = 16;
  std::size_t max_per_source = 16;
  std::size_t max_stranger_handshakes = 32;
  std::chrono::milliseconds handshake_timeout = kHandshakeTimeout;
  // Admission has ended once nobody was held back for this long: a host that comes back
  // in bursts is one time admission engaged, not one for each burst.
  std::chrono::milliseconds admission_quiet = kAdmissionQuiet;
  // With discovery: the addresses the local network knows for a node, asked after the
  // address cache and the machine-local directory. Let go when the endpoint closes.
  std::function<std::vector<std::string>(const NodeId&)> lan_lookup = nullptr;
};

class Endpoint {
 public:
  // Binds every address of the config; the first refused address fails the bind
  // with the socket's text.
  static Result<Endpoint> bind(BindConfig config);

  const NodeId& id() const;
  std::string id_hex() const;
  // The bound socket addresses, with their real ports.
  std::vector<std::string> local_addrs() const;

  // The next incoming connection whose handshake completed, on any accepted ALPN.
  // Kind::Closed once the endpoint is closed.
  Result<Connection> accept(Deadline deadline);
  // Dials a node by key on one ALPN: the given addresses first, then the address
  // cache, then discovery (polled until the deadline while nothing is known).
  // Resolves once the handshake is confirmed, that is once the peer accepted us. A
  // handshake that has heard the peer by the deadline goes on while it moves.
  Result<Connection> connect(const NodeId& id, const std::vector<std::string>& addrs, std::string_view alpn,
                             Deadline deadline);
  // Remembers where a node was reached.
  void remember_addrs(const NodeId& id, const std::vector<std::string>& addrs);
  // Incoming connections whose handshake has not completed yet.
  std::size_t pending_handshakes() const;
  // A member was proven on a connection from `remote_addr`: its later callers from that
  // address (any port) are a member's, not a stranger's.
  void note_member(const NodeId& id, const std::string& remote_addr);
  // Whether a connection from `remote_addr` comes from where a member was last proven.
  bool member_source(const std::string& remote_addr) const;

  // Closes every connection and the sockets; accept() ends with Kind::Closed.
  void close();

  struct Impl;
  explicit Endpoint(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace qel::net::quic
