#include "cli/route/driver.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>

#include "brain/ops/digest_pull.hpp"
#include "cli/core/wait_notice.hpp"
#include "cli/route/known_endpoints.hpp"
#include "cli/route/node_presence.hpp"
#include "cli/route/node_part.hpp"
#include "cli/route/opids.hpp"
#include "cli/route/unlisted_probe.hpp"
#include "client/daemon_control.hpp"
#include "platform/clock.hpp"
#include "platform/fs/fs.hpp"
#include "platform/result.hpp"
#include "proto/diag.hpp"
#include "proto/identity.hpp"
#include "proto/json_build.hpp"
#include "store/identity/peer_addrs.hpp"
#include "store/perch/perch.hpp"
#include "store/db/probe.hpp"
#include "store/trust/revocation.hpp"
#include "store/trust/roster.hpp"
#include "store/trust/subnet.hpp"
#include "wire/mesh/cross_node.hpp"
#include "wire/mesh/refusal.hpp"

namespace qel::cli::driver {

namespace {

using proto::json::JsonValue;
using Fail = std::unexpected<std::string>;
using Step = Result<void, std::string>;

bool valid_node_key(std::string_view text) { return proto::identity::parse_public_key_hex(text).has_value(); }

// Where a routed target lives.
struct Route {
  enum class Kind : std::uint8_t { Remote, Ambiguous, NotFound, OnThisNode, Excluded } kind = Kind::NotFound;
  std::string node;  // Remote
  std::string text;  // Ambiguous
  std::optional<SnapFound> found;
};

// The common road's state: what each stage has produced so far.
class Road {
 public:
  explicit Road(DaemonLink& link) : link_(link) {}

  Step identity() {
    auto id = link_.own_node_id();
    if (!id) return Fail("node identity: " + id.error());
    own = std::move(*id);
    return {};
  }

  void roster() { snaps = read_roster_snapshots(snapshot_dir()); }

  Step ensure() {
    if (!link_.ensure_running()) {
      unstarted_ = true;
      // One that takes connections and does not answer is named, with what to do.
      if (auto silent = client::daemon_silent()) return Fail(std::move(*silent));
      return Fail("daemon did not come up");
    }
    return {};
  }

  Step connect(Carrier c) {
    // A client whose link broke is replaced by one to whatever daemon serves now.
    if (client && client->link_broken()) replaced_ = true;
    auto cl = link_.connect(c);
    if (!cl) {
      unreached_ = true;
      return Fail("broker connect: " + cl.error());
    }
    client = std::move(*cl);
    return {};
  }

  Step op_id() {
    auto id = opids::draw_counter_id(store::perch::identity_dir(), own);
    if (!id) return Fail("op counter: " + id.error().text);
    op = std::move(*id);
    return {};
  }

  Step address(std::string_view target) {
    auto a = proto::addr::parse_address(target);
    if (!a) return Fail("bad address: " + a.error().message());
    addr = std::move(*a);
    return {};
  }

  // The stages of a call that routes by a target address: who we are, what we know,
  // the broker, a fresh op id and the address itself.
  Step prepare(Carrier c, std::string_view target) {
    QEL_TRY_VOID(identity());
    roster();
    QEL_TRY_VOID(ensure());
    QEL_TRY_VOID(connect(c));
    QEL_TRY_VOID(op_id());
    return address(target);
  }

  // Who we are and the target, read before anything is started.
  Step locate(std::string_view target) {
    QEL_TRY_VOID(identity());
    QEL_TRY_VOID(address(target));
    roster();
    return {};
  }

  // The daemon up, the broker reached and a stream dialed to `node`.
  Step reach(std::string_view node) {
    QEL_TRY_VOID(ensure());
    QEL_TRY_VOID(connect(Carrier::Pump));
    return dial(node);
  }

  Route route(bool with_evidence) {
    VisibilityView view = load_visibility_view();
    Route r;
    auto res = resolve_from_snapshots(snaps, addr, own, view);
    if (auto* a = std::get_if<SnapAmbiguous>(&res)) {
      r.kind = Route::Kind::Ambiguous;
      r.text = ambiguous_target_message(*a, addr.endpoint, snaps);
      return r;
    }
    std::string node;
    if (auto* f = std::get_if<SnapFound>(&res)) {
      node = f->instance.node;
      r.found = *f;
    } else {
      if (!with_evidence) return r;
      auto known = resolve_known_node(addr.endpoint, known_endpoints(platform::clock::now_ms()), view);
      if (std::holds_alternative<KnownHidden>(known)) {
        r.kind = Route::Kind::Excluded;
        return r;
      }
      auto* k = std::get_if<KnownNode>(&known);
      if (!k) return r;
      // Evidence places the endpoint by its name alone: a node part it does not name
      // keeps the target unplaced.
      if (addr.node && !part_names(*addr.node, k->node, own, snaps)) return r;
      node = k->node;
    }
    if (node == own) {
      r.kind = Route::Kind::OnThisNode;
      return r;
    }
    r.kind = Route::Kind::Remote;
    r.node = std::move(node);
    return r;
  }

  Step dial(std::string_view node) {
    auto a = dial_address_for(node);
    if (!a) return Fail("no dialable address for " + std::string(node));
    return dial_at(*a);
  }

  Step dial_at(const JsonValue& a) {
    auto d = client->net_dial(a);
    if (!d) return Fail(std::move(d.error()));
    return dialled(std::move(*d));
  }

  Step dialled(Dialed d) {
    conn = std::move(d);
    proto::diag::line("mesh connection " + std::to_string(conn.conn_id) + " to " + conn.remote_id_hex.substr(0, 12));
    return {};
  }

  // The dial of a node judged by the node listing's rule (a machine whose daemon is down
  // answers only when a dial gives up): one the listing holds offline is not dialled,
  // and `offline` is its name there; one it would ask first must connect within the
  // listing's own wait, else it is held offline as the listing would list it then,
  // unless the pump reached it meanwhile. A dial that runs past the wait goes on apart,
  // keeping the broker connection it was given; the road takes a new one.
  Step dial_as_listed(const std::string& node, std::optional<std::string>& offline) {
    const auto rows = rows_of(node, snaps);
    const auto held = [&] {
      offline = listed_node_name(node, snaps, store::roster::load(), own);
      return Step{};
    };
    const auto state = NodeJudge(true).judge(node, own, rows);
    if (state == NodeState::Offline) return held();
    if (state == NodeState::Online || rows.rows == 0) return dial(node);
    auto a = dial_address_for(node);
    if (!a) return Fail("no dialable address for " + node);
    struct Slot {
      Result<Dialed, std::string> d = std::unexpected(std::string());
    };
    auto slot = std::make_shared<Slot>();
    unlisted::ProbeTask task;
    task.kind = unlisted::ProbeKind::Dial;
    task.endpoint = node;
    task.budget = node_probe_budget;
    task.fallback = 0;
    task.probe = [c = client, addr = *a, slot](const std::string&, const std::string&,
                                              const std::shared_ptr<const std::string>&,
                                              const std::string&) -> std::uint8_t {
      auto d = c->net_dial(addr);
      if (!d) slot->d = std::unexpected(std::move(d.error()));
      else slot->d = std::move(*d);
      return d ? 1 : 2;
    };
    // The worker's answer reaches this thread through the channel, after its slot is set.
    const auto answer = unlisted::outer_wait(node_probe_budget, 0, std::move(task)).value_or(0);
    if (answer == 1) return dialled(std::move(*slot->d));
    if (answer == 2) return Fail(std::move(slot->d.error()));
    client.reset();
    if (NodeJudge(true).judge(node, own, rows) != NodeState::Online) return held();
    QEL_TRY_VOID(connect(Carrier::Pump));
    return dial(node);
  }

  // Whether the link to this node's daemon broke under a failed step: its broker pipe
  // took no connection, or a call on it was never answered.
  bool daemon_gone() const { return unreached_ || replaced_ || (client && client->link_broken()); }
  // Whether the daemon the command began with went away under it: a connection of the
  // one that serves now is another, whatever its number.
  bool daemon_replaced() const { return replaced_; }
  // Whether no daemon was reached at all: none came up, or the first connection to its
  // broker failed.
  bool never_reached() const { return !client && (unstarted_ || unreached_); }

  DaemonLink& link_;
  bool unreached_ = false;
  bool replaced_ = false;
  bool unstarted_ = false;
  std::string own;
  SnapshotSet snaps;
  // Shared only with a dial left to run past its wait (`dial_as_listed`).
  std::shared_ptr<BrokerClient> client;
  opids::CounterId op;
  proto::addr::MeshAddress addr;
  Dialed conn;
};

// The tests' hold before the hand-over: while the file QEL_TEST_SEND_HANDOVER_HOLD names
// exists, a send waits with its connection dialled and nothing handed to the daemon yet
// (two minutes at most), after writing that name with ".waiting" added.
void test_handover_hold() {
  static const char* const path = std::getenv("QEL_TEST_SEND_HANDOVER_HOLD");
  if (!path || !*path) return;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return;
  (void)platform::fs::write_file(std::string(path) + ".waiting", "waiting\n");
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (std::filesystem::exists(path, ec) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

template <class Out>
Out failed(std::string text) {
  Out o;
  o.kind = Out::Kind::Failed;
  o.text = std::move(text);
  return o;
}

template <class Out>
Out kind_of(typename Out::Kind k, std::string node = {}, std::string text = {}) {
  Out o;
  o.kind = k;
  o.node = std::move(node);
  o.text = std::move(text);
  return o;
}

}  // namespace

std::optional<JsonValue> dial_address_for(std::string_view node) {
  // The book the network host and the pump keep; a suspect entry counts as absent.
  const auto book = store::peer_addrs::load(store::perch::identity_dir() / "peer-addrs.json");
  if (!valid_node_key(node)) return store::peer_addrs::find(book, node);
  return store::peer_addrs::dial_target(book, node);
}

std::optional<std::string> held_offline(std::string_view node, const SnapshotSet& snaps, std::string_view self) {
  const std::string n(node);
  if (NodeJudge(true).judge(n, std::string(self), rows_of(n, snaps)) != NodeState::Offline) return std::nullopt;
  return listed_node_name(node, snaps, store::roster::load(), self);
}

namespace {

// The members of this node's subnets that no node it reaches speaks for: those that
// revoked this node, else those the peer pump cannot reach now. Said instead of a plain
// "not listening", for the endpoint may well be on one of them.
std::optional<SendOutcome> out_of_reach(const SnapshotSet& snaps, const std::string& own) {
  const auto roster = store::roster::load();
  const auto held = store::subnet::held_names();
  const auto unreachable = unreachable_nodes();
  struct Found {
    std::string names, text;
    void add(const std::string& name, std::string why) {
      names += (names.empty() ? "" : ", ") + name;
      if (text.empty()) text = std::move(why);
    }
  } revoked, unreached;
  std::set<std::string> seen;
  for (const auto& m : roster.members) {
    if (m.pubkey_hex == own || !held.contains(m.subnet) || roster.is_tombstoned(m.subnet, m.pubkey_hex) ||
        !seen.insert(m.pubkey_hex).second)
      continue;
    const auto name = listed_node_name(m.pubkey_hex, snaps, roster, own);
    if (auto shut = store::revocation::shut_out_by(own, m.pubkey_hex); !shut.empty())
      revoked.add(name, std::move(shut));
    else if (unreachable.contains(m.pubkey_hex))
      unreached.add(name, m.subnet);
  }
  const Found& found = revoked.names.empty() ? unreached : revoked;
  if (found.names.empty()) return std::nullopt;
  return kind_of<SendOutcome>(SendOutcome::Kind::OutOfReach, found.names, found.text);
}

}  // namespace

std::string ambiguous_target_message(const SnapAmbiguous& a, std::string_view endpoint, const SnapshotSet& set) {
  std::string list;
  for (std::size_t i = 0; i < a.nodes.size(); ++i) {
    if (i) list += ", ";
    list += std::string(endpoint) + "@" + (a.node_text ? a.nodes[i] : node_display_name(a.nodes[i], a.nodes, set));
  }
  if (a.node_text) return "'@" + *a.node_text + "' matches several nodes — pick one: " + list;
  return "several nodes hold '" + std::string(endpoint) + "' — pick one: " + list;
}

namespace {

// One send's steps in their order: the road prepared and the target placed, the node
// dialled, the message handed over (again on a fresh connection while it finds no
// answer), and its answer read. A step that ends the send gives its outcome.
class SendSteps {
 public:
  using K = SendOutcome::Kind;
  using Done = std::optional<SendOutcome>;

  SendSteps(DaemonLink& link, WanMessage msg) : link_(link), road_(link), msg_(std::move(msg)) {}

  Done prepare(std::string_view target) {
    auto s = road_.prepare(Carrier::Pump, target);
    if (s) return std::nullopt;
    if (road_.never_reached()) return gone(K::NoDaemon, std::move(s.error()));
    return road_.daemon_gone() ? gone(K::DaemonLost, std::move(s.error())) : failed<SendOutcome>(std::move(s.error()));
  }

  // The node the target lives on, or why it is on none this send goes to.
  Done place() {
    r_ = road_.route(true);
    switch (r_.kind) {
      case Route::Kind::Ambiguous: return kind_of<SendOutcome>(K::SeveralNodes, {}, r_.text);
      case Route::Kind::Excluded: return kind_of<SendOutcome>(K::Excluded);
      case Route::Kind::NotFound:
        if (auto node = unlisted_node()) {
          r_.node = std::move(*node);
          break;
        }
        if (auto far = out_of_reach(road_.snaps, road_.own)) return far;
        return kind_of<SendOutcome>(K::NotListening);
      case Route::Kind::OnThisNode: return kind_of<SendOutcome>(K::OnThisNode, {}, road_.addr.endpoint);
      case Route::Kind::Remote: break;
    }
    // A node pruned here is one this node neither lists nor connects to: its dial would
    // only be refused here, and it is no longer in the node listing.
    if (auto pruned = pruned_here_in(r_.node, store::roster::load()); !pruned.empty()) {
      std::string subnets;
      for (const auto& p : pruned) subnets += (subnets.empty() ? "" : ", ") + p;
      return kind_of<SendOutcome>(K::PrunedHere, r_.node, std::move(subnets));
    }
    return std::nullopt;
  }

  Done dial() {
    WaitNotice notice("Connecting to " + road_.addr.node.value_or(r_.node.substr(0, 12)) + " for " +
                      road_.addr.endpoint);
    std::optional<std::string> offline;
    auto s = road_.dial_as_listed(r_.node, offline);
    if (offline) return unless_shut_out(kind_of<SendOutcome>(K::NodeOffline, r_.node, std::move(*offline)));
    if (!s) return not_sent(std::move(s.error()));
    return std::nullopt;
  }

  Done hand_over() {
    msg_.target = road_.addr.endpoint;
    msg_.op_id = road_.op.text;
    test_handover_hold();
    reply_ = road_.client->send_message(road_.conn, msg_);
    return again_while_unanswered();
  }

  SendOutcome answer() {
    if (!reply_) return not_sent(std::move(reply_.error()));
    if (auto* lost = std::get_if<LinkLost>(&*reply_)) return gone(K::LinkLost, lost->text);
    if (auto* cut = std::get_if<StreamCut>(&*reply_))
      return unless_shut_out(kind_of<SendOutcome>(K::Cut, r_.node, cut->text));
    if (std::holds_alternative<PeerSilent>(*reply_)) {
      // Whether an older node could have taken it at all is the record's length.
      auto silent = kind_of<SendOutcome>(K::PeerSilent, r_.node);
      silent.record_bytes = wire::ndjson::encode_wan_message({msg_.target, msg_.from, msg_.body, msg_.op_id,
                                                              msg_.sender_proven, msg_.sender_origin})
                                .size() - 1;
      return silent;
    }
    if (auto* ended = std::get_if<StreamEnded>(&*reply_)) {
      auto o = unconfirmed({});
      o.heard = ended->heard;
      return o;
    }
    const auto& [text, detail] = std::get<OutcomeDetail>(*reply_);
    if (text == "delivered" || text == "spooled" || text == "duplicate") {
      store::contacts::record_contact(store::ContactDirection::Outbound, road_.addr.endpoint, r_.node,
                                      platform::clock::now_ms());
      return kind_of<SendOutcome>(K::Sent, r_.node, text);
    }
    if (text == "refused") return kind_of<SendOutcome>(K::Refused, r_.node);
    if (text == "no_perch") return kind_of<SendOutcome>(K::NoPerch, r_.node, detail);
    if (text == wire::wan_outcome::too_large) return kind_of<SendOutcome>(K::TooLarge, r_.node, detail);
    return kind_of<SendOutcome>(K::Unconfirmed, r_.node);
  }

 private:
  // A target no listing places that is still asked at a node: one named by its whole
  // key (so that a refused or failed connection is said for what it is, not as "not
  // listening"; a key no row holds was refused before this), or one pruned here, which
  // is said as pruned.
  std::optional<std::string> unlisted_node() const {
    const auto& named = road_.addr.node;
    if (named && valid_node_key(*named) && *named != road_.own) return *named;
    if (named && !named->empty()) return pruned_node_named(*named, store::roster::load());
    return std::nullopt;
  }

  // The message went out, or this node's daemon had it in hand, and no answer came.
  bool may_have_gone() const {
    return reply_ && (std::holds_alternative<StreamEnded>(*reply_) || std::holds_alternative<LinkLost>(*reply_));
  }

  bool unanswered() const {
    return !reply_ || may_have_gone() || std::holds_alternative<StreamCut>(*reply_);
  }

  // The kept connection may have ended under the send (the peer went away since it was
  // last heard), or this node's daemon under the command: a dial now connects anew, and
  // the same message goes once more; its op id makes the receiver take a second arrival
  // for a repeat.
  // A peer that shut this node out may still take a connection before its refusal
  // arrives; the next dial then hears it. So a few times, while the send finds no answer.
  Done again_while_unanswered() {
    for (int redial = 0; redial < 3 && unanswered(); ++redial) {
      const auto first = road_.conn.conn_id;
      // On a broker connection of its own: the old one may still bring the ended stream's
      // other errors, which the dial would take for its own answer.
      if (!road_.connect(Carrier::Pump)) break;
      auto redialled = road_.dial(r_.node);
      // Nothing went out on the old connection: the fresh dial's refusal says why. What a
      // daemon that went away had in hand may have gone all the same, and what was cut on
      // its way is said as cut. A peer that now says it revoked this node may still have
      // taken what ended unanswered: it answers what it owes only within a bound before it
      // shuts the connection, and this node cannot tell that from a connection never let in.
      const bool handed = reply_ && std::holds_alternative<LinkLost>(*reply_);
      if (!redialled && !handed && !reply_)
        return road_.daemon_gone() ? gone(K::DaemonLost, std::move(redialled.error()))
                                   : failed<SendOutcome>(std::move(redialled.error()));
      if (!redialled && reply_ && std::holds_alternative<StreamEnded>(*reply_) &&
          store::revocation::names_revocation(redialled.error()))
        return unconfirmed(std::move(redialled.error()));
      if (!redialled || (road_.conn.conn_id == first && !road_.daemon_replaced())) break;
      // A copy cut on its way leaves standing what an earlier one that went out may have done.
      if (auto again = road_.client->send_message(road_.conn, msg_);
          again && !(std::holds_alternative<StreamCut>(*again) && may_have_gone()))
        reply_ = std::move(again);
    }
    return std::nullopt;
  }

  // This node's daemon went away under the command: what it had in hand, and whether it
  // answers now.
  SendOutcome gone(K kind, std::string text) const {
    auto o = kind_of<SendOutcome>(kind, r_.node, std::move(text));
    o.daemon_down = !link_.answers();
    return o;
  }
  // A send that did not go through, from a node shut out of every subnet it shares with
  // the peer, says so; only then are the stores read, never on a send that went.
  SendOutcome unless_shut_out(SendOutcome o) const {
    if (auto shut = store::revocation::shut_out_by(road_.own, r_.node); !shut.empty())
      return failed<SendOutcome>(std::move(shut));
    return o;
  }
  // A message that went out whole and whose stream then ended unanswered: the peer may
  // have taken it before it shut this node out, so that is said beside "not confirmed".
  SendOutcome unconfirmed(std::string revoked) const {
    if (revoked.empty()) revoked = store::revocation::shut_out_by(road_.own, r_.node);
    return kind_of<SendOutcome>(K::Unconfirmed, r_.node, std::move(revoked));
  }
  // Nothing was handed over: the daemon's answer, or that it went away.
  SendOutcome not_sent(std::string text) const {
    if (road_.daemon_gone()) return gone(K::DaemonLost, std::move(text));
    return unless_shut_out(failed<SendOutcome>(std::move(text)));
  }

  DaemonLink& link_;
  Road road_;
  Route r_;
  WanMessage msg_;
  SendReply reply_ = std::unexpected(std::string());
};

}  // namespace

SendOutcome daemon_call_send(DaemonLink& link, std::string_view target, std::string_view from, std::string_view body,
                             const std::optional<std::string>& sender_proven,
                             const std::optional<std::string>& sender_origin) {
  SendSteps send(link, WanMessage{{}, std::string(from), std::string(body), {}, sender_proven, sender_origin});
  if (auto done = send.prepare(target)) return std::move(*done);
  if (auto done = send.place()) return std::move(*done);
  if (auto done = send.dial()) return std::move(*done);
  if (auto done = send.hand_over()) return std::move(*done);
  return send.answer();
}

ShellLinkOutcome daemon_call_shell_remote(DaemonLink& link, std::string_view owner_target, std::string_view shell_ref,
                                          std::string_view action, const std::vector<std::string>& args) {
  using K = ShellLinkOutcome::Kind;
  Road road(link);
  if (auto s = road.prepare(Carrier::Blocking, owner_target); !s) return failed<ShellLinkOutcome>(std::move(s.error()));
  Route r = road.route(false);
  if (r.kind == Route::Kind::Ambiguous) return kind_of<ShellLinkOutcome>(K::SeveralNodes, {}, r.text);
  if (r.kind != Route::Kind::Remote) return kind_of<ShellLinkOutcome>(K::NotFound);
  if (auto s = road.dial(r.node); !s) return failed<ShellLinkOutcome>(std::move(s.error()));
  ShellLinkRequest req{road.addr.endpoint, std::string(shell_ref), std::string(action), args, road.op.text};
  auto reply = road.client->shell_link(road.conn, req, road.op.value);
  if (!reply) return failed<ShellLinkOutcome>(std::move(reply.error()));
  if (!std::holds_alternative<OutcomeDetail>(*reply)) return kind_of<ShellLinkOutcome>(K::NoReply, r.node);
  const auto& o = std::get<OutcomeDetail>(*reply);
  if (o.outcome == "ok") return kind_of<ShellLinkOutcome>(K::Ok, r.node, o.detail);
  if (o.outcome == "no_shell") return kind_of<ShellLinkOutcome>(K::NoShell, r.node);
  if (o.outcome == wire::refusal::outcome)
    return kind_of<ShellLinkOutcome>(K::Refused, r.node, wire::refusal::surface_of(o.detail));
  return kind_of<ShellLinkOutcome>(K::Other, r.node, o.detail);
}

DigestOutcome daemon_call_digest(DaemonLink& link, std::string_view target, std::optional<std::uint64_t> window_turns) {
  using K = DigestOutcome::Kind;
  Road road(link);
  if (auto s = road.prepare(Carrier::Pump, target); !s) return failed<DigestOutcome>(std::move(s.error()));
  Route r = road.route(false);
  switch (r.kind) {
    case Route::Kind::Ambiguous: return kind_of<DigestOutcome>(K::SeveralNodes, {}, r.text);
    case Route::Kind::OnThisNode: return kind_of<DigestOutcome>(K::OnThisNode);
    case Route::Kind::NotFound:
    case Route::Kind::Excluded: return kind_of<DigestOutcome>(K::NotFound);
    case Route::Kind::Remote: break;
  }
  if (auto s = road.dial(r.node); !s) return failed<DigestOutcome>(std::move(s.error()));
  auto reply = road.client->digest_pull(road.conn, {road.addr.endpoint, window_turns, road.op.text}, road.op.value);
  if (!reply) return failed<DigestOutcome>(std::move(reply.error()));
  if (std::holds_alternative<StreamEnded>(*reply)) return kind_of<DigestOutcome>(K::NoReply, r.node);
  DigestOutcome out = kind_of<DigestOutcome>(K::Answered, r.node);
  if (std::holds_alternative<PeerSilent>(*reply)) {
    out.answer.kind = DigestAnswer::Kind::Other;
    out.answer.text = std::string(brain::ops::digest_unanswered_text);
  } else {
    out.answer = std::get<DigestAnswer>(std::move(*reply));
  }
  return out;
}

ForkOutcome daemon_call_fork(DaemonLink& link, std::string_view source, std::string_view new_id,
                             std::string_view subnet, bool delete_source) {
  using K = ForkOutcome::Kind;
  Road road(link);
  if (auto s = road.locate(source); !s) return failed<ForkOutcome>(std::move(s.error()));
  Route r = road.route(false);
  switch (r.kind) {
    case Route::Kind::Ambiguous: return kind_of<ForkOutcome>(K::SeveralNodes, {}, r.text);
    case Route::Kind::OnThisNode: return kind_of<ForkOutcome>(K::OnThisNode);
    case Route::Kind::NotFound:
    case Route::Kind::Excluded: return kind_of<ForkOutcome>(K::NotFound);
    case Route::Kind::Remote: break;
  }
  // A fork across nodes never deletes its source.
  if (delete_source) return kind_of<ForkOutcome>(K::RemoteSource, r.node);
  if (auto s = road.reach(r.node); !s) return failed<ForkOutcome>(std::move(s.error()));
  ForkRequest req{opids::fork_id(platform::clock::now_ms()), road.addr.endpoint, std::string(new_id),
                  std::string(subnet)};
  auto reply = road.client->fork(road.conn, req);
  if (!reply) return failed<ForkOutcome>(std::move(reply.error()));
  if (std::holds_alternative<StreamEnded>(*reply)) return kind_of<ForkOutcome>(K::Unconfirmed, r.node);
  if (std::holds_alternative<PeerSilent>(*reply)) return kind_of<ForkOutcome>(K::PeerSilent, r.node);
  const auto& o = std::get<OutcomeDetail>(*reply);
  if (o.outcome == "forked") return kind_of<ForkOutcome>(K::Forked, r.node);
  ForkOutcome out = kind_of<ForkOutcome>(K::Other, r.node, o.outcome);
  out.detail = o.detail;
  return out;
}

KnockOutcome daemon_call_knock(DaemonLink& link, std::string_view target, std::string_view id,
                               std::string_view knocker, const std::vector<std::string>& surfaces, bool mutual,
                               bool as_user) {
  using K = KnockOutcome::Kind;
  Road road(link);
  if (auto s = road.locate(target); !s) return failed<KnockOutcome>(std::move(s.error()));
  Route r = road.route(true);
  switch (r.kind) {
    case Route::Kind::Ambiguous: return kind_of<KnockOutcome>(K::SeveralNodes, {}, r.text);
    case Route::Kind::OnThisNode: return kind_of<KnockOutcome>(K::OnThisNode);
    case Route::Kind::NotFound: return kind_of<KnockOutcome>(K::NotFound);
    case Route::Kind::Excluded: return kind_of<KnockOutcome>(K::Excluded);
    case Route::Kind::Remote: break;
  }
  if (auto s = road.reach(r.node); !s) return failed<KnockOutcome>(std::move(s.error()));
  KnockRequest req{std::string(id), std::string(knocker), road.addr.endpoint, surfaces, mutual, as_user};
  auto reply = road.client->knock(road.conn, req);
  if (!reply) return failed<KnockOutcome>(std::move(reply.error()));
  KnockOutcome out = kind_of<KnockOutcome>(K::Replied, r.node);
  if (std::holds_alternative<PeerSilent>(*reply)) {
    out.code = 4;
  } else if (const auto* t = std::get_if<std::string>(&*reply)) {
    out.code = *t == "queued" ? 0 : *t == "rate_limited" ? 1 : *t == "degraded" ? 2 : 3;
  } else {
    out.code = 3;
  }
  return out;
}

AnswerOutcome daemon_call_knock_answer(DaemonLink& link, std::string_view knocker_node, std::string_view knock_id,
                                       std::string_view answerer, bool approved) {
  using K = AnswerOutcome::Kind;
  Road road(link);
  if (auto s = road.reach(knocker_node); !s) return failed<AnswerOutcome>(std::move(s.error()));
  AnswerRequest req{std::string(knock_id), std::string(answerer), approved ? "approved" : "denied"};
  auto reply = road.client->answer_receipt(road.conn, req);
  std::string node(knocker_node);
  if (!reply) return failed<AnswerOutcome>(std::move(reply.error()));
  if (std::holds_alternative<PeerSilent>(*reply)) return kind_of<AnswerOutcome>(K::PeerSilent, node);
  if (const auto* t = std::get_if<std::string>(&*reply)) {
    if (*t == "applied") return kind_of<AnswerOutcome>(K::Applied, node);
    if (*t == "ignored") return kind_of<AnswerOutcome>(K::Ignored, node);
  }
  return kind_of<AnswerOutcome>(K::Unconfirmed, node);
}

RedeemOutcome daemon_call_redeem(DaemonLink& link, std::string_view node, std::string_view code,
                                 std::string_view redeemer, bool as_user) {
  using K = RedeemOutcome::Kind;
  Road road(link);
  if (auto s = road.reach(node); !s) return failed<RedeemOutcome>(std::move(s.error()));
  RedeemRequest req{opids::redeem_id(platform::clock::now_ms()), std::string(code), std::string(redeemer), as_user};
  auto reply = road.client->redeem(road.conn, req);
  std::string n(node);
  if (!reply) return failed<RedeemOutcome>(std::move(reply.error()));
  if (std::holds_alternative<PeerSilent>(*reply)) return kind_of<RedeemOutcome>(K::PeerSilent, n);
  if (const auto* a = std::get_if<RedeemAnswer>(&*reply)) {
    if (a->outcome == "refused") return kind_of<RedeemOutcome>(K::Refused, n);
    if (a->outcome == "redeemed" && a->payload) {
      RedeemOutcome out = kind_of<RedeemOutcome>(K::Redeemed, n);
      out.grant = *a->payload;
      return out;
    }
  }
  return kind_of<RedeemOutcome>(K::Unconfirmed, n);
}

RestOutcome daemon_call_rest(DaemonLink& link, std::string_view target, std::string_view event) {
  using K = RestOutcome::Kind;
  Road road(link);
  if (auto s = road.prepare(Carrier::Blocking, target); !s) return failed<RestOutcome>(std::move(s.error()));
  Route r = road.route(false);
  if (r.kind == Route::Kind::Ambiguous) return kind_of<RestOutcome>(K::SeveralNodes, {}, r.text);
  if (r.kind != Route::Kind::Remote) return kind_of<RestOutcome>(K::NotFound);
  auto addr = dial_address_for(r.node);
  if (!addr) return failed<RestOutcome>("no dialable address for " + r.node);
  // Dial and send; a lease lost with its connection is tried once more with a fresh
  // counter value.
  auto attempt = [&]() -> RemoteResult<OutcomeDetail> {
    if (auto d = road.dial_at(*addr); !d) return std::unexpected(std::move(d.error()));
    return road.client->rest(road.conn, {road.addr.endpoint, std::string(event), road.op.text}, road.op.value);
  };
  auto reply = retry_on_reset(attempt, [&] { return road.op_id(); });
  if (!reply) return failed<RestOutcome>(std::move(reply.error()));
  if (!std::holds_alternative<OutcomeDetail>(*reply)) return kind_of<RestOutcome>(K::NoReply, r.node);
  const auto& o = std::get<OutcomeDetail>(*reply);
  if (o.outcome == "edge") return kind_of<RestOutcome>(K::Moved, r.node, o.detail);
  if (o.outcome == "no_edge") return kind_of<RestOutcome>(K::AlreadyThere, r.node, o.detail);
  if (o.outcome == wire::refusal::outcome)
    return kind_of<RestOutcome>(K::Refused, r.node, wire::refusal::surface_of(o.detail));
  RestOutcome out = kind_of<RestOutcome>(K::Other, r.node, o.detail);
  out.outcome = o.outcome;
  return out;
}

AttachDialOutcome daemon_call(DaemonLink& link, BrokerClient& client, std::string_view target, bool show_wait) {
  using K = AttachDialOutcome::Kind;
  Road road(link);
  AttachDialOutcome out;
  out.label = "?";
  if (auto s = road.identity(); !s) {
    out.text = s.error();
    return out;
  }
  if (auto s = road.address(target); !s) {
    out.text = s.error();
    return out;
  }
  road.roster();
  Route r = road.route(false);
  switch (r.kind) {
    case Route::Kind::Ambiguous:
      out.kind = K::SeveralNodes;
      out.text = r.text;
      return out;
    case Route::Kind::OnThisNode: out.kind = K::OnThisNode; return out;
    case Route::Kind::NotFound:
    case Route::Kind::Excluded: out.kind = K::NotFound; return out;
    case Route::Kind::Remote: break;
  }
  out.node = r.node;
  if (auto name = held_offline(r.node, road.snaps, road.own)) {
    out.kind = K::NodeOffline;
    out.label = std::move(*name);
    return out;
  }
  out.label = roster_node_label(r.node, road.snaps).value_or(short_id(r.node));
  auto addr = dial_address_for(r.node);
  if (!addr) {
    out.text = "no dialable address";
    return out;
  }
  std::optional<WaitNotice> notice;
  // A machine whose daemon is down answers only when the dial gives up.
  if (show_wait) notice.emplace("Connecting to " + road.addr.node.value_or(out.label) + " for " + road.addr.endpoint);
  auto d = client.net_dial(*addr);
  notice.reset();
  if (!d) {
    out.text = std::move(d.error());
    return out;
  }
  out.kind = K::Dialed;
  out.conn = std::move(*d);
  return out;
}

std::optional<SnapFound> daemon_call_rc(DaemonLink& link, std::string_view target) {
  Road road(link);
  if (!road.identity() || !road.address(target)) return std::nullopt;
  road.roster();
  Route r = road.route(false);
  if (r.kind != Route::Kind::Remote) return std::nullopt;
  return r.found;
}

Presence probe_presence(DaemonLink& link, std::string_view endpoint, std::string_view node, std::string_view asker,
                        std::string_view probe_id) {
  using store::registry::outcome_err;
  using store::registry::outcome_ok;
  using store::registry::probe_begin;
  Road road(link);
  {
    auto p = probe_begin("presence.ensure_broker", "startup_accumulated_sleeps_not_wall");
    p.line("endpoint=" + std::string(endpoint) + " node=" + std::string(node) + " probe=" + std::string(probe_id) +
           " producer=ensure_running");
    auto r = link.ensure_running();
    p.end(r ? outcome_ok() : outcome_err(r.error()));
    if (!r) return Presence::Unknown;
  }
  {
    auto p = probe_begin("presence.ipc_connect_hello", "none_before_carrier_installed");
    auto c = link.connect(Carrier::Pump);
    p.end((c ? outcome_ok() : outcome_err(c.error())) + " carrier_budget_ms=30000");
    if (!c) return Presence::Unknown;
    road.client = std::move(*c);
  }
  std::optional<JsonValue> addr;
  {
    auto p = probe_begin("presence.route", "none");
    addr = dial_address_for(node);
    p.end(addr ? "outcome=address" : "outcome=no_address");
    if (!addr) return Presence::Unknown;
  }
  {
    auto p = probe_begin("presence.dial", "carrier_wall_reply_includes_broker_permit_quic_membership");
    p.line("budget_ms=30000 producer=net_dial_requested broker_substages=not_observed");
    auto d = road.dial_at(*addr);
    p.end(d ? outcome_ok() : outcome_err(d.error()));
    if (!d) return Presence::Unknown;
  }
  auto p = probe_begin("presence.request", "per_operation_carrier_and_rearmed_peer_reply");
  auto reply = road.client->presence_probe(road.conn, {std::string(probe_id), std::string(asker), std::string(endpoint)});
  if (!reply) {
    p.end("outcome=error error=" + reply.error());
    return Presence::Unknown;
  }
  if (const auto* pr = std::get_if<Presence>(&*reply)) {
    static constexpr std::string_view names[] = {"Listening", "Busy", "Offline", "Unknown"};
    p.end("outcome=Answered(" + std::string(names[static_cast<int>(*pr)]) + ") producer=request_returned");
    return *pr;
  }
  p.end("outcome=PeerSilent producer=request_returned");
  return Presence::Unknown;
}

bool daemon_call_serve_probe(DaemonLink& link, std::string_view node, std::string_view endpoint) {
  Road road(link);
  if (!road.ensure() || !road.connect(Carrier::Blocking)) return false;
  if (!valid_node_key(node)) return false;
  if (!road.dial_at(store::peer_addrs::bare_address(node))) return false;
  auto reply = road.client->serve_probe(road.conn, endpoint);
  if (!reply) return false;
  const bool* serving = std::get_if<bool>(&*reply);
  return serving && *serving;
}

bool dial_probe(DaemonLink& link, std::string_view node_hex, std::string_view check_line) {
  Road road(link);
  // The stream check waits for the peer, so only a carrier that bounds its reads will do.
  if (!road.ensure() || !road.connect(Carrier::Pump)) return false;
  if (!valid_node_key(node_hex)) return false;
  // Where the book says the node is: a daemon that just started knows no other place yet.
  if (!road.dial(node_hex)) return false;
  return road.client->stream_check(road.conn, check_line).has_value();
}


}  // namespace qel::cli::driver
