#include "cli/route/daemon_link.hpp"

#include <chrono>

#include <nlohmann/json.hpp>

#include "brain/feeds/rest_feed.hpp"
#include "brain/ops/digest_pull.hpp"
#include "brain/ops/message_send.hpp"
#include "brain/ops/remote_call.hpp"
#include "brain/ops/remote_ops.hpp"
#include "client/brain_client.hpp"
#include "client/daemon_control.hpp"
#include "client/brain_requests.hpp"
#include "client/pipe_names.hpp"
#include "platform/clock.hpp"
#include "platform/local_socket.hpp"
#include "platform/result.hpp"
#include "proto/identity.hpp"
#include "proto/overload.hpp"
#include "wire/codec/codec_util.hpp"
#include "store/identity/node_key.hpp"

namespace qel::cli::driver {

namespace {

using namespace std::chrono_literals;

// A broker client over this node's broker pipe. Dialling goes to the broker; a message
// send, a rest move, a digest pull, a knock and its answer receipt run the brain's
// remote operations; the other mesh-stream operations are not in this build, so each of
// them says so instead of pretending an answer.
class BrainClient final : public BrokerClient {
 public:
  explicit BrainClient(client::BrokerClient brain) : brain_(std::move(brain)) {}

  qel::Result<Dialed, std::string> net_dial(const proto::json::JsonValue& addr) override {
    // No operation id and no minter; awaited for the whole operation timeout (none on
    // the blocking carrier). A broker error reply is the failure, its text unchanged.
    auto d = client::net_dial(brain_, addr, 0, std::nullopt);
    if (!d) return std::unexpected(d.error().text);
    return Dialed{d->conn_id, d->remote_id_hex, d->remote_addr};
  }

  RemoteResult<std::string> send_message(const Dialed& conn, const WanMessage& msg) override {
    wire::WanMessage m{msg.target, msg.from, msg.body, msg.op_id, msg.sender_proven, msg.sender_origin};
    auto a = brain::ops::send_message_remote(brain_, {conn.conn_id, conn.remote_id_hex}, m);
    if (!a) return std::unexpected(a.error().text);
    using R = brain::ops::SendResult;
    if (a->result == R::TimedOut) return PeerSilent{};
    if (a->outcome.empty() && a->result == R::Unconfirmed) return StreamEnded{};
    return a->outcome;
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
        },
        *r);
  }
  RemoteResult<OutcomeDetail> fork(const Dialed&, const ForkRequest&) override { return absent("fork"); }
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
  RemoteResult<Presence> presence_probe(const Dialed&, const PresenceRequest&) override {
    return absent("presence probe");
  }
  RemoteResult<bool> serve_probe(const Dialed&, std::string_view) override { return absent("serve probe"); }
  RemoteResult<OutcomeDetail> rest(const Dialed& conn, const RestRequest& req, std::uint64_t stream_op) override {
    auto r = brain::feeds::rest_request(brain_, conn.conn_id, {req.endpoint, req.event, req.op_id}, stream_op,
                                        wire::msg::Minter::Cli);
    if (!r) return std::unexpected(r.error().text);
    if (!*r) return StreamEnded{};
    return OutcomeDetail{(*r)->outcome, (*r)->detail};
  }
  RemoteResult<OutcomeDetail> shell_link(const Dialed&, const ShellLinkRequest&, std::uint64_t) override {
    return absent("shell link");
  }
  qel::Result<void, std::string> stream_check(const Dialed& conn, std::string_view line) override {
    // Any reply line, or the peer closing the stream, shows the stream went through.
    auto end = brain::ops::call_remote(brain_, {conn.conn_id, conn.remote_id_hex}, "stream check", line,
                                       [](std::string_view) { return true; });
    if (!end) return std::unexpected(end.error().text);
    if (*end == brain::ops::CallEnd::TimedOut) return std::unexpected(std::string("no answer on the stream"));
    return {};
  }

 private:
  static std::unexpected<std::string> absent(std::string_view what) {
    return std::unexpected("the cross-node " + std::string(what) + " request is not provided by this build yet");
  }

  client::BrokerClient brain_;
};

class SystemLink final : public DaemonLink {
 public:
  qel::Result<std::string, std::string> own_node_id() override {
    auto key = store::identity::load_or_mint_node_key();
    if (!key) return std::unexpected(store::identity::fmt_node_key_error(key.error()));
    return proto::identity::to_hex(key->public_key());
  }

  qel::Result<void, std::string> ensure_running() override { return client::ensure_running(); }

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
