// What the request driver needs of this node: its identity, its daemon, and broker
// clients that dial other nodes and run one request and one reply on a mesh stream.
//
// The driver is written against these two interfaces so that its stage order and
// outcomes do not depend on how the broker client and the remote operations are
// built; system_link() binds them to this process's state home and daemon.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/result.hpp"
#include "proto/json.hpp"

namespace qel::cli::driver {

// The broker's answer to "net-dial".
struct Dialed {
  std::uint64_t conn_id = 0;
  std::string remote_id_hex;
  proto::json::JsonValue remote_addr;
};

// How one request on a mesh stream ended, besides a reply or a failure.
// The stream ended without a reply; `heard`: a message's, whose write ended on its bound
// after all of it went out, while its connection had lately heard that node.
struct StreamEnded {
  bool heard = false;
};
struct PeerSilent {};   // no data for the stream within the reply wait
template <class T>
using RemoteResult = qel::Result<std::variant<T, StreamEnded, PeerSilent>, std::string>;

struct OutcomeDetail {
  std::string outcome;
  std::string detail;
};
// The link to this node's daemon broke once the message was handed to it: it may have
// gone out, and no answer can come. `text` is the failure.
struct LinkLost {
  std::string text;
};
// This node's daemon answered that it could not write the message whole and cut its
// stream: a receiver keeps nothing of a stream its sender cut. `text` is the failure.
struct StreamCut {
  std::string text;
};
using SendReply = qel::Result<std::variant<OutcomeDetail, StreamEnded, PeerSilent, LinkLost, StreamCut>, std::string>;

// The request records, filled as the driver members fill them.
struct WanMessage {
  std::string target;
  std::string from;
  std::string body;
  std::string op_id;
  std::optional<std::string> sender_proven;
  std::optional<std::string> sender_origin;
};
struct DigestPullRequest {
  std::string endpoint;
  std::optional<std::uint64_t> window_turns;
  std::string op_id;
};
struct ForkRequest {
  std::string op_id;
  std::string source;
  std::string new_id;
  std::string subnet;
};
struct KnockRequest {
  std::string id;
  std::string knocker;
  std::string target;
  std::vector<std::string> surfaces;
  bool mutual = false;
  bool as_user = false;
};
struct AnswerRequest {
  std::string id;
  std::string answerer;
  std::string outcome;  // "approved" or "denied"
};
struct RedeemRequest {
  std::string id;
  std::string code;
  std::string redeemer;
  bool as_user = false;
};
struct PresenceRequest {
  std::string id;
  std::string asker;
  std::string target;
};
struct RestRequest {
  std::string endpoint;
  std::string event;
  std::string op_id;
};
struct ShellLinkRequest {
  std::string owner;
  std::string shell_ref;
  std::string action;
  std::vector<std::string> args;
  std::string op_id;
};

struct DigestAnswer {
  enum class Kind : std::uint8_t { Snapshot, NoDigest, Unreadable, Other, Refused } kind = Kind::Other;
  proto::json::JsonValue snapshot;  // Snapshot
  std::string text;                 // Unreadable: the reason; Other: the reply's outcome text; Refused: the surface
};
struct RedeemAnswer {
  std::string outcome;                           // "redeemed", "refused" or another text
  std::optional<proto::json::JsonValue> payload;  // the grant details of a complete "redeemed"
};
enum class Presence : std::uint8_t { Listening, Busy, Offline, Unknown };

// One open broker client (hello sent as brain). The remote operations open a stream on
// the dialed connection, write one record, finish the send side and read one reply;
// `stream_op` is the counter value handed with the minter `cli` to the stream open.
class BrokerClient {
 public:
  virtual ~BrokerClient() = default;
  virtual qel::Result<Dialed, std::string> net_dial(const proto::json::JsonValue& addr) = 0;
  // The reply's outcome, and its detail (empty when none); a failure is one before the
  // message's write was asked of the daemon.
  virtual SendReply send_message(const Dialed& conn, const WanMessage& msg) = 0;
  virtual RemoteResult<DigestAnswer> digest_pull(const Dialed& conn, const DigestPullRequest& req,
                                                 std::uint64_t stream_op) = 0;
  virtual RemoteResult<OutcomeDetail> fork(const Dialed& conn, const ForkRequest& req) = 0;
  virtual RemoteResult<std::string> knock(const Dialed& conn, const KnockRequest& req) = 0;
  virtual RemoteResult<std::string> answer_receipt(const Dialed& conn, const AnswerRequest& req) = 0;
  virtual RemoteResult<RedeemAnswer> redeem(const Dialed& conn, const RedeemRequest& req) = 0;
  virtual RemoteResult<Presence> presence_probe(const Dialed& conn, const PresenceRequest& req) = 0;
  virtual RemoteResult<bool> serve_probe(const Dialed& conn, std::string_view endpoint) = 0;
  virtual RemoteResult<OutcomeDetail> rest(const Dialed& conn, const RestRequest& req, std::uint64_t stream_op) = 0;
  virtual RemoteResult<OutcomeDetail> shell_link(const Dialed& conn, const ShellLinkRequest& req,
                                                 std::uint64_t stream_op) = 0;
  // Opens a stream on the connection and writes `line` as its only line; succeeds when
  // the peer answers or closes the stream, fails when it stays silent or the stream
  // cannot be opened. A client that cannot open streams says so.
  virtual qel::Result<void, std::string> stream_check(const Dialed& conn, std::string_view line) {
    (void)conn;
    (void)line;
    return std::unexpected(std::string("this broker client opens no mesh streams"));
  }
  // Whether a call failed because the link to the daemon itself broke (it went away),
  // not by the daemon's answer.
  virtual bool link_broken() const { return false; }
};

enum class Carrier : std::uint8_t {
  Pump,      // replies read by a reader thread, every wait bounded (30 s operation timeout)
  Blocking,  // no operation timeout
};

class DaemonLink {
 public:
  virtual ~DaemonLink() = default;
  // This node's id as 64 lower-case hex characters, minting the key on first use; the
  // error is the key store's text.
  virtual qel::Result<std::string, std::string> own_node_id() = 0;
  // Starts the daemon when none runs and waits for it; the error's detail is dropped
  // by the driver.
  virtual qel::Result<void, std::string> ensure_running() = 0;
  // Connects to the broker pipe of this state home and sends the hello as brain; the
  // error is the connection error's text.
  virtual qel::Result<std::unique_ptr<BrokerClient>, std::string> connect(Carrier carrier) = 0;
  // Whether the daemon answers now.
  virtual bool answers() { return true; }
};

// The link of this process: the state home's node key, its daemon and broker pipe.
std::unique_ptr<DaemonLink> system_link();

}  // namespace qel::cli::driver
