#include "cli/route/daemon_link.hpp"

#include <chrono>

#include <nlohmann/json.hpp>

#include "brain/feeds/serve_probe_feed.hpp"
#include "brain/feeds/shell_link_feed.hpp"
#include "brain/ops/digest_pull.hpp"
#include "brain/ops/message_send.hpp"
#include "brain/ops/remote_call.hpp"
#include "brain/ops/remote_ops.hpp"
#include "client/brain_client.hpp"
#include "client/daemon_control.hpp"
#include "client/brain_requests.hpp"
#include "client/pipe_names.hpp"
#include "client/rest/rest_remote.hpp"
#include "platform/clock.hpp"
#include "platform/local_socket.hpp"
#include "platform/result.hpp"
#include "proto/identity.hpp"
#include "proto/overload.hpp"
#include "wire/codec/codec_util.hpp"
#include "wire/mesh/refusal.hpp"
#include "store/identity/node_key.hpp"

namespace qel::cli::driver {

namespace {

using namespace std::chrono_literals;

// A broker client over this node's broker pipe. Dialling goes to the broker; every
// mesh-stream operation runs the brain's remote operation of its kind.
class BrainClient final : public BrokerClient {
 public:
  explicit BrainClient(client::BrokerClient brain) : brain_(std::move(brain)) {}

  qel::Result<Dialed, std::string> net_dial(const proto::json::JsonValue& addr) override {
    // No operation id and no minter; awaited for the whole operation timeout (none on
    // the blocking carrier). A broker error reply is the failure, its text unchanged.
    auto d = client::net_dial(brain_, addr, 0, std::nullopt);
    if (!d) return std::unexpected(failure(d.error()));
    return Dialed{d->conn_id, d->remote_id_hex, d->remote_addr};
  }

  SendReply send_message(const Dialed& conn, const WanMessage& msg) override {
    wire::WanMessage m{msg.target, msg.from, msg.body, msg.op_id, msg.sender_proven, msg.sender_origin};
    auto a = brain::ops::send_message_remote(brain_, {conn.conn_id, conn.remote_id_hex}, m);
    if (!a) return std::unexpected(failure(a.error()));
    using R = brain::ops::SendResult;
    if (a->result == R::TimedOut) return PeerSilent{};
    if (a->result == R::LinkLost) {
      broken_ = true;
      return LinkLost{a->detail.value_or("")};
    }
    if (a->result == R::Cut) {
      broken_ = broken_ || a->link_lost;
      return StreamCut{a->detail.value_or("")};
    }
    if (a->outcome.empty() && a->result == R::Unconfirmed) return StreamEnded{a->heard};
    return OutcomeDetail{a->outcome, a->detail.value_or("")};
  }
  RemoteResult<DigestAnswer> digest_pull(const Dialed& conn, const DigestPullRequest& req,
                                         std::uint64_t stream_op) override {
    auto r = brain::ops::digest_pull_remote(brain_, {conn.conn_id, conn.remote_id_hex}, stream_op,
                                            wire::msg::Minter::Cli, req.endpoint, req.window_turns, req.op_id);
    if (!r) return std::unexpected(r.error().text);
    using A = DigestAnswer::Kind;
    return std::visit(
        proto::Overload{
            [](wire::msg::SnapshotPayload& s) -> RemoteResult<DigestAnswer> {
              return DigestAnswer{A::Snapshot, wire::write_msg(s), {}};
            },
            [](brain::ops::PullNoDigest&) -> RemoteResult<DigestAnswer> { return DigestAnswer{A::NoDigest, {}, {}}; },
            [](brain::ops::PullFailed& f) -> RemoteResult<DigestAnswer> {
              return DigestAnswer{A::Other, {}, std::move(f.text)};
            },
            [](brain::ops::PullUnreadable& u) -> RemoteResult<DigestAnswer> {
              return DigestAnswer{A::Unreadable, {}, std::move(u.text)};
            },
            [](brain::ops::PullEnded&) -> RemoteResult<DigestAnswer> { return StreamEnded{}; },
            [](brain::ops::PullRefused& r) -> RemoteResult<DigestAnswer> {
              return DigestAnswer{A::Refused, {}, std::move(r.surface)};
            },
        },
        *r);
  }
  RemoteResult<OutcomeDetail> fork(const Dialed& conn, const ForkRequest& req) override {
    auto a = brain::ops::fork_remote(brain_, {conn.conn_id, conn.remote_id_hex},
                                     wire::ForkRecord::new_fork(req.op_id, req.source, req.new_id, req.subnet));
    if (!a) return std::unexpected(a.error().text);
    if (std::holds_alternative<brain::ops::TimedOut>(*a)) return PeerSilent{};
    const auto* r = std::get_if<wire::ForkReply>(&*a);
    if (!r) return StreamEnded{};
    return OutcomeDetail{r->outcome, r->detail.value_or("")};
  }
  RemoteResult<std::string> knock(const Dialed& conn, const KnockRequest& req) override {
    wire::KnockRecord r;
    r.id = req.id;
    r.knocker = req.knocker;
    r.target = req.target;
    r.surfaces = req.surfaces;
    r.mutual = req.mutual;
    r.as_user = req.as_user;
    auto a = brain::ops::knock_remote(brain_, {conn.conn_id, conn.remote_id_hex}, r);
    if (!a) return std::unexpected(a.error().text);
    if (std::holds_alternative<brain::ops::TimedOut>(*a)) return PeerSilent{};
    const auto* o = std::get_if<client::brain::KnockOutcome>(&*a);
    if (!o) return StreamEnded{};
    using K = client::brain::KnockOutcome::Kind;
    switch (o->kind) {
      case K::Queued: return std::string("queued");
      case K::RateLimited: return std::string("rate_limited");
      case K::Degraded: return std::string("degraded");
      case K::Other: break;
    }
    return o->text;
  }
  RemoteResult<std::string> answer_receipt(const Dialed& conn, const AnswerRequest& req) override {
    wire::AnswerRecord r;
    r.id = req.id;
    r.answerer = req.answerer;
    r.outcome = req.outcome;
    auto a = brain::ops::answer_receipt_remote(brain_, {conn.conn_id, conn.remote_id_hex}, r);
    if (!a) return std::unexpected(a.error().text);
    using R = brain::ops::ReceiptResult;
    switch (*a) {
      case R::Applied: return std::string("applied");
      case R::Ignored: return std::string("ignored");
      case R::TimedOut: return PeerSilent{};
      case R::Other: break;
    }
    return StreamEnded{};
  }
  RemoteResult<RedeemAnswer> redeem(const Dialed& conn, const RedeemRequest& req) override {
    wire::RedeemRecord r;
    r.id = req.id;
    r.code = req.code;
    r.redeemer = req.redeemer;
    r.as_user = req.as_user;
    auto a = brain::ops::redeem_remote(brain_, {conn.conn_id, conn.remote_id_hex}, r);
    if (!a) return std::unexpected(a.error().text);
    if (std::holds_alternative<brain::ops::TimedOut>(*a)) return PeerSilent{};
    if (std::holds_alternative<brain::ops::RedeemRefused>(*a)) return RedeemAnswer{"refused", std::nullopt};
    const auto* ok = std::get_if<brain::ops::Redeemed>(&*a);
    if (!ok) return StreamEnded{};
    nlohmann::ordered_json grant{{"target", ok->target},
                                 {"granted", ok->granted},
                                 {"admit_node", ok->admit_node},
                                 {"reverse_requested", ok->reverse_requested}};
    return RedeemAnswer{"redeemed", proto::json::JsonValue(std::move(grant))};
  }
  RemoteResult<Presence> presence_probe(const Dialed& conn, const PresenceRequest& req) override {
    auto a = brain::ops::presence_probe_remote(brain_, {conn.conn_id, conn.remote_id_hex},
                                               wire::net::presence_probe_record(req.id, req.asker, req.target));
    if (!a) return std::unexpected(a.error().text);
    using P = brain::ops::PresenceResult;
    switch (*a) {
      case P::Listening: return Presence::Listening;
      case P::Busy: return Presence::Busy;
      case P::Offline: return Presence::Offline;
      case P::TimedOut: return PeerSilent{};
      case P::Unknown: break;
    }
    return Presence::Unknown;
  }
  RemoteResult<bool> serve_probe(const Dialed& conn, std::string_view endpoint) override {
    auto r = brain::feeds::probe_serving(brain_, conn.conn_id, endpoint);
    if (!r) return std::unexpected(r.error().text);
    return *r;
  }
  RemoteResult<OutcomeDetail> rest(const Dialed& conn, const RestRequest& req, std::uint64_t stream_op) override {
    auto r = client::rest::rest_request(brain_, conn.conn_id, {req.endpoint, req.event, req.op_id}, stream_op,
                                        wire::msg::Minter::Cli);
    if (!r) return std::unexpected(r.error().text);
    if (!*r) return StreamEnded{};
    return OutcomeDetail{(*r)->outcome, (*r)->detail};
  }
  RemoteResult<OutcomeDetail> shell_link(const Dialed& conn, const ShellLinkRequest& req,
                                         std::uint64_t stream_op) override {
    auto r = brain::feeds::request_remote(brain_, conn.conn_id, {req.owner, req.shell_ref, req.action, req.args, req.op_id},
                                          stream_op, wire::msg::Minter::Cli);
    if (!r) return std::unexpected(r.error().text);
    using K = brain::feeds::RemoteLinkOutcome::Kind;
    switch (r->kind) {
      case K::Ok: return OutcomeDetail{"ok", std::move(r->detail)};
      case K::NoShell: return OutcomeDetail{"no_shell", {}};
      case K::Failed: return OutcomeDetail{"fail", std::move(r->detail)};
      case K::Refused: return OutcomeDetail{std::string(wire::refusal::outcome), std::move(r->detail)};
      case K::Ended: break;
    }
    return StreamEnded{};
  }
  qel::Result<void, std::string> stream_check(const Dialed& conn, std::string_view line) override {
    // Any reply line, or the peer closing the stream, shows the stream went through.
    auto end = brain::ops::call_remote(brain_, {conn.conn_id, conn.remote_id_hex}, "stream check", line,
                                       [](std::string_view) { return true; });
    if (!end) return std::unexpected(end.error().text);
    if (*end == brain::ops::CallEnd::TimedOut) return std::unexpected(std::string("no answer on the stream"));
    return {};
  }
  bool link_broken() const override { return broken_; }

 private:
  // The failure's text; a failure of the socket itself marks the link broken. A broker's
  // refusal, a decode error and a wait that ran out leave it standing.
  std::string failure(const platform::IoError& e) {
    using platform::IoKind;
    switch (e.kind) {
      case IoKind::ConnectionRefused:
      case IoKind::ConnectionReset:
      case IoKind::ConnectionAborted:
      case IoKind::NotConnected:
      case IoKind::BrokenPipe:
      case IoKind::WriteZero:
      case IoKind::UnexpectedEof: broken_ = true; break;
      default: break;
    }
    return e.text;
  }

  client::BrokerClient brain_;
  bool broken_ = false;
};

class SystemLink final : public DaemonLink {
 public:
  qel::Result<std::string, std::string> own_node_id() override {
    auto key = store::identity::load_or_mint_node_key();
    if (!key) return std::unexpected(store::identity::fmt_node_key_error(key.error()));
    return proto::identity::to_hex(key->public_key());
  }

  qel::Result<void, std::string> ensure_running() override { return client::ensure_running(); }
  bool answers() override { return client::is_running(); }

  qel::Result<std::unique_ptr<BrokerClient>, std::string> connect(Carrier carrier) override {
    const std::string name = client::broker_socket_name();
    const std::uint64_t now = platform::clock::now_ms();
    auto brain = carrier == Carrier::Pump
                     ? client::BrokerClient::cold_start_pump(name, now, std::chrono::nanoseconds(30s),
                                                      client::pump::trace_disabled())
                     : client::BrokerClient::connect(name, now);
    if (!brain) return std::unexpected(brain.error().text);
    return std::make_unique<BrainClient>(std::move(*brain));
  }
};

}  // namespace

std::unique_ptr<DaemonLink> system_link() { return std::make_unique<SystemLink>(); }

}  // namespace qel::cli::driver
