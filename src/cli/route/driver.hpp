// The request driver: how a command reaches an endpoint hosted by another node, only
// ever through the local daemon. Each member runs its stages in its own order, sends
// one request record and returns an outcome; none prints (the handlers word the
// verdicts). The stage failures carry fixed texts:
//   identity "node identity: {}", daemon "daemon did not come up" (one that takes
//   connections and does not answer: its words, client::daemon_silent), connect
//   "broker connect: {}", operation id "op counter: {}", address "bad address: {}",
//   dial address "no dialable address for {}"; dial and request errors unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/attach/attach_retry.hpp"
#include "cli/route/daemon_link.hpp"
#include "cli/route/roster_snap.hpp"

namespace qel::cli::driver {

// The node's dial address: its stored peer-addrs.json entry (unless listed suspect),
// else {"id": <key>, "addrs": []} for a valid hex node key, else none.
std::optional<proto::json::JsonValue> dial_address_for(std::string_view node);

// "several nodes hold '{}' — pick one: {}" or "'@{}' matches several nodes — pick one: {}".
std::string ambiguous_target_message(const SnapAmbiguous& a, std::string_view endpoint, const SnapshotSet& set);

struct SendOutcome {
  enum class Kind : std::uint8_t {
    Sent,          // text: "delivered", "spooled" or "duplicate"
    Refused,
    NoPerch,       // text: the reply's detail (empty when none)
    // No reply before the stream ended, or another reply text. text: the revocation
    // text when that node has since shut this node out (it may have taken it first)
    Unconfirmed,
    PeerSilent,
    SeveralNodes,  // text: the ambiguity
    NotListening,  // neither roster nor evidence places it
    OnThisNode,    // the route places it on this node: nothing was sent. text: the endpoint
    // Neither places it, and members of this node's subnets are out of its reach, so
    // what they host is not known here. node: their listed names; text: the revocation
    // text when they revoked this node (they hold it a member no more), else the first
    // subnet they share with this node.
    OutOfReach,
    Excluded,
    NodeOffline,   // text: the node's name in the node listing; nothing was dialled
    // This node pruned the target's node and lists no row of it: nothing was dialled.
    // node: its id; text: the subnets it was pruned from, ", " between
    PrunedHere,
    // No daemon of this node's state home could be reached (none came up, or its broker
    // took no connection), so the target was looked for nowhere: nothing was sent.
    // text: the failure
    NoDaemon,
    // The message was handed to this node's daemon, then the link to it broke and no
    // daemon took it up again: it may have gone out. text: the failure
    LinkLost,
    // The link to this node's daemon broke before the message was handed to it, and no
    // daemon took it up again: nothing was sent. text: the failure
    DaemonLost,
    // That node refused the message's record as past what it takes: nothing was
    // delivered. text: its bound, in decimal
    TooLarge,
    // This node's daemon could not write the message whole and cut its stream, which a
    // receiver keeps nothing of: nothing was delivered. text: the daemon's failure
    Cut,
    Failed,        // text; nothing was handed over
  } kind = Kind::Failed;
  std::string text;
  std::string node;
  // The node's name as the node listing gives it, where `node` is a node's key; set by
  // the command.
  std::string node_name;
  // PeerSilent: the message's record as it went on the wire, without its line feed.
  std::size_t record_bytes = 0;
  // LinkLost, DaemonLost, NoDaemon: this node's daemon did not answer once the link had
  // broken (or none was reached).
  bool daemon_down = false;
  // NoDaemon: its operator stopped this node's daemon, which a send does not undo.
  bool stopped_here = false;
  // Unconfirmed: the message went out whole to that node, which its connection had lately
  // heard, and only its acknowledgement did not come back in time.
  bool heard = false;
};
// A target on a node this node holds offline (`held_offline`) is answered at once: a
// dial would only wait out its bound.
SendOutcome daemon_call_send(DaemonLink& link, std::string_view target, std::string_view from, std::string_view body,
                             const std::optional<std::string>& sender_proven,
                             const std::optional<std::string>& sender_origin);

struct ShellLinkOutcome {
  enum class Kind : std::uint8_t { Ok, NoShell, NoReply, Other, SeveralNodes, NotFound, Failed, Refused } kind =
      Kind::Failed;
  std::string text;  // Ok/Other: the reply's detail; Refused: the surface; SeveralNodes/Failed: the text
  std::string node;
};
ShellLinkOutcome daemon_call_shell_remote(DaemonLink& link, std::string_view owner_target, std::string_view shell_ref,
                                          std::string_view action, const std::vector<std::string>& args);

struct DigestOutcome {
  enum class Kind : std::uint8_t {
    Answered,  // answer holds what the node replied
    NoReply,
    SeveralNodes,
    NotFound,
    OnThisNode,
    Failed,
  } kind = Kind::Failed;
  DigestAnswer answer;
  std::string text;
  std::string node;
};
DigestOutcome daemon_call_digest(DaemonLink& link, std::string_view target, std::optional<std::uint64_t> window_turns);

struct ForkOutcome {
  enum class Kind : std::uint8_t {
    Forked,
    Other,  // text: the outcome, detail: its detail
    Unconfirmed,
    PeerSilent,
    OnThisNode,
    NotFound,
    SeveralNodes,
    RemoteSource,  // delete-source asked of a source on another node: nothing sent
    Failed,
  } kind = Kind::Failed;
  std::string text;
  std::string detail;
  std::string node;
};
ForkOutcome daemon_call_fork(DaemonLink& link, std::string_view source, std::string_view new_id,
                             std::string_view subnet, bool delete_source);

struct KnockOutcome {
  enum class Kind : std::uint8_t { Replied, OnThisNode, SeveralNodes, NotFound, Excluded, Failed } kind = Kind::Failed;
  // Replied: 0 queued, 1 rate limited, 2 degraded, 3 unconfirmed, 4 peer silent.
  std::uint8_t code = 0;
  std::string text;
  std::string node;
};
KnockOutcome daemon_call_knock(DaemonLink& link, std::string_view target, std::string_view id,
                               std::string_view knocker, const std::vector<std::string>& surfaces, bool mutual,
                               bool as_user);

struct AnswerOutcome {
  enum class Kind : std::uint8_t { Applied, Ignored, Unconfirmed, PeerSilent, Failed } kind = Kind::Failed;
  std::string text;
  std::string node;
};
AnswerOutcome daemon_call_knock_answer(DaemonLink& link, std::string_view knocker_node, std::string_view knock_id,
                                       std::string_view answerer, bool approved);

struct RedeemOutcome {
  enum class Kind : std::uint8_t { Redeemed, Refused, Unconfirmed, PeerSilent, Failed } kind = Kind::Failed;
  proto::json::JsonValue grant;  // Redeemed: the reply's grant details
  std::string text;
  std::string node;
};
RedeemOutcome daemon_call_redeem(DaemonLink& link, std::string_view node, std::string_view code,
                                 std::string_view redeemer, bool as_user);

struct RestOutcome {
  enum class Kind : std::uint8_t { Moved, AlreadyThere, Other, NoReply, SeveralNodes, NotFound, Failed, Refused } kind =
      Kind::Failed;
  std::string text;  // Moved/Other: the detail (Other: outcome in `outcome`); Refused: the surface
  std::string outcome;
  std::string node;
};
RestOutcome daemon_call_rest(DaemonLink& link, std::string_view target, std::string_view event);

struct AttachDialOutcome {
  enum class Kind : std::uint8_t { Dialed, SeveralNodes, NotFound, OnThisNode, NodeOffline, Failed } kind =
      Kind::Failed;
  std::string label;  // "?" when identity or address fail; NodeOffline: the name the node listing gives it
  std::string text;
  driver::Dialed conn;
  std::string node;
};
// The attach client's dial, on the broker client it already holds; no daemon stage. With
// `show_wait` a dial that takes long is told on the terminal while it lasts. A node held
// offline is not dialled.
AttachDialOutcome daemon_call(DaemonLink& link, BrokerClient& client, std::string_view target,
                              bool show_wait = false);

// The name the node listing gives `node` when the listing would call it offline
// (`judge_for_reach`: a node left open is asked by the listing's own probe first).
std::optional<std::string> held_offline(std::string_view node, const SnapshotSet& snaps, std::string_view self);

// The resolution when the target lives on another node; nothing otherwise.
std::optional<SnapFound> daemon_call_rc(DaemonLink& link, std::string_view target);

// Every failure is Unknown; each stage is traced when stage tracing is on.
Presence probe_presence(DaemonLink& link, std::string_view endpoint, std::string_view node, std::string_view asker,
                        std::string_view probe_id);

// True only when the node (a valid hex key, dialled by its bare key) answered that it
// serves the endpoint.
bool daemon_call_serve_probe(DaemonLink& link, std::string_view node, std::string_view endpoint);
// Whether the node can be reached: the daemon runs, the broker answers, the node id is a
// valid key, "net-dial" reaches it and a stream carrying `check_line` goes through.
bool dial_probe(DaemonLink& link, std::string_view node_hex, std::string_view check_line);

}  // namespace qel::cli::driver
