/*
 * Turns a target into a live attach link: a subscription on this node's broker, or a stream on a
 * mesh connection to another node. One establishment carries a single Finding through its steps. A
 * target without an address part is first looked up here, then the daemon's route is asked, and
 * whichever of the local session or the dialled connection was found decides the kind of link. A
 * step that fails ends the establishment with an EstablishError, whose kind tells the caller how
 * to report it. After a loss the re-dial loop runs the same establishment again within a fixed
 * window, reading keys between attempts so that a detach can end the wait.
 */
#include "cli/attach/attach_connect.hpp"

#include "store/iolog/last_msg.hpp"

#include <poll.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>

#include "cli/attach/attach_advisory.hpp"
#include "cli/attach/attach_retry.hpp"
#include "cli/core/output.hpp"
#include "cli/core/wait_notice.hpp"
#include "cli/route/broker_helpers.hpp"
#include "cli/route/driver.hpp"
#include "client/brain_requests.hpp"
#include "client/daemon_control.hpp"
#include "client/pipe_names.hpp"
#include "platform/clock.hpp"
#include "platform/result.hpp"
#include "platform/term_raw.hpp"
#include "proto/addr.hpp"
#include "store/identity/node_key.hpp"
#include "store/trust/revocation.hpp"
#include "wire/mesh/attach_lines.hpp"

namespace qel::cli::rc {

namespace {

using Kind = EstablishError::Kind;
using clock = std::chrono::steady_clock;

// Shared by the whole process. A number is taken when an establishment starts but logged only when
// it succeeds, so a gap in the log stands for an attempt that failed or had not finished.
std::atomic<std::uint64_t> g_est_seq{0};

// A random start makes it unlikely that two establishments use the same operation ids. The mask
// clears the top bit, so the start lies below 2^63 and the counter has at least 2^63 steps before
// it wraps.
std::uint64_t fresh_op_start() {
  std::random_device rd;
  std::uint64_t v = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  return v & ((std::uint64_t{1} << 63) - 1);
}

void obs_line(std::string_view file, const std::string& line) { store::obs::append_line(file, line); }

// The kind matters to the caller: a Refused text is printed as it stands and counts as an answer
// given, while a Failed one becomes the command's failure.
std::unexpected<EstablishError> refused(std::string t) {
  return std::unexpected(EstablishError{Kind::Refused, std::move(t)});
}
std::unexpected<EstablishError> fail(std::string t) {
  return std::unexpected(EstablishError{Kind::Failed, std::move(t)});
}

std::string by_label() {
  if (auto own = store::identity::own_node_hex()) return *own;
  return "local";
}

// The broker's own subscription to a session of this node; waits for its answer and
// keeps what came before it.
qel::Result<AttachLink, EstablishError> subscribe_local(client::BrokerClient& b, std::string_view target,
                                                        std::uint64_t session_id, AttachIntent intent,
                                                        const std::optional<std::string>& code,
                                                        std::deque<client::BrokerInbound>& early) {
  // The same value goes into the request and into the returned link, so the two must not be read
  // from the clock separately.
  std::uint64_t gen = platform::clock::now_ms();
  if (auto r = client::attach(b, session_id, 0, intent, gen, by_label(), code, true); !r)
    return fail("attach request: " + r.error().text);
  // The deadline is set once, before the loop, so unrelated events that keep arriving cannot
  // stretch the wait beyond ten seconds.
  auto end = clock::now() + std::chrono::seconds(10);
  for (;;) {
    auto ev = b.await_reply(end);
    if (!ev) return fail("attach request: " + ev.error().text);
    if (auto* s = std::get_if<wire::msg::SubscribedReply>(&*ev)) {
      // An answer about another session is dropped here; it does not go into `early`.
      if (s->session_id != session_id) continue;
      using OK = wire::msg::SubscribeOutcome::Kind;
      if (s->outcome.kind == OK::BusyControlled)
        return refused("'" + std::string(target) + "' is controlled by " + s->outcome.by + ".");
      return AttachLink{AttachLink::Mode::Session, session_id, gen};
    }
    if (auto* e = std::get_if<wire::msg::ErrorEvent>(&*ev)) return fail("attach request: " + e->message);
    // Kept in order of arrival. The caller hands this queue to the session loop, so output that
    // overtook the answer is not lost.
    early.push_back(std::move(*ev));
  }
}

// A mesh stream to the session, opened on the connection with the request written on
// it; the stream id.
qel::Result<std::uint64_t, std::string> open_attach_stream(client::BrokerClient& b, std::uint64_t conn_id,
                                                             std::uint64_t op_id, std::uint64_t session_id,
                                                             AttachIntent intent,
                                                             const std::optional<std::string>& endpoint_id,
                                                             const std::optional<std::string>& code) {
  auto opened =
      client::net_stream_open(b, conn_id, op_id, wire::msg::Minter::Rc, wire::msg::StreamLifetime::ConnectionBound);
  if (!opened) return std::unexpected(opened.error().text);
  // The remote attach passes session id 0 and names the endpoint instead, since this node has not
  // looked up a session id on the other one.
  wire::msg::attach::Request req;
  req.session_id = session_id;
  req.intent = intent;
  req.endpoint_id = endpoint_id;
  req.gen = platform::clock::now_ms();
  req.code = code;
  req.seal_ceremony = true;
  req.client = client_identity();
  auto sent = client::net_stream_send(b, opened->stream_id, wire::ndjson::encode_attach_record({req}), 0,
                                      std::nullopt, false);
  if (!sent) return std::unexpected(sent.error().text);
  return opened->stream_id;
}

// What an establishment finds on its way, step by step.
struct Finding {
  std::string target;
  std::string bare;  // the endpoint part
  // Replaced by the admit code when bringing up the engine room returns one.
  std::optional<std::string> code;
  Established est;
  // Once set, the daemon's route is not asked.
  std::optional<std::uint64_t> local_session;
  std::optional<std::uint64_t> remote_conn;  // the connection dialled to the target's node
  // The connection last used for a stream request, which after a retry differs from remote_conn.
  // It stays 0 for a local attach and serves the log line.
  std::uint64_t used_conn = 0;
  bool show_wait = false;
};

// The session of this node's broker that hosts the endpoint, if any.
qel::Result<std::optional<std::uint64_t>, EstablishError> find_session(client::BrokerClient& b,
                                                                       const std::string& bare) {
  auto list = client::list_sessions(b);
  if (!list) return fail("list sessions: " + list.error().text);
  for (const auto& s : list->sessions)
    if (s.endpoint == bare) return s.session_id;
  // Not finding the endpoint is an empty value, not an error, so the caller can go on to look
  // elsewhere.
  return std::optional<std::uint64_t>{};
}

std::unexpected<EstablishError> nowhere(const std::string& target) {
  return std::unexpected(EstablishError{
      Kind::Nowhere, "No live session for '" + target + "' — not running on this node or any visible subnet."});
}

// A bare endpoint hosted here; the engine room is brought up for it when a code is given.
qel::Result<void, EstablishError> find_here(Finding& f) {
  client::BrokerClient& b = *f.est.broker;
  QEL_TRY(found, find_session(b, f.bare));
  f.local_session = found;
  // Without a code nothing is started: the engine room is then looked for like any other endpoint,
  // through the daemon's route.
  if (f.local_session || f.bare != "engine-room" || !f.code) return {};
  auto up = client::bring_up(b, "engine-room", f.code);
  if (!up) return fail(up.error().text);
  if (up->outcome != "admitted" && up->outcome != "already-live") return refused(up->detail);
  platform::term::write_all(1, shown_text(up->detail) + "\n");
  f.local_session = up->session_id;
  // The subscription that follows sends f.code, so the admit code has to be in place before this
  // returns.
  if (up->admit) f.code = up->admit;
  return {};
}

// The words for a node that shut this node out of every subnet they share, if it did.
std::optional<std::string> shut_out_words(const std::string& node) {
  // Both this node's own id and a recorded revocation are needed; if either is missing the result
  // is empty and the caller keeps its own words.
  if (auto own = store::identity::own_node_hex())
    if (auto shut = store::revocation::shut_out_by(*own, node); !shut.empty())
      return shut + " — nothing was attached; " + way_back_words(shut);
  return std::nullopt;
}

// The target's node not reached: when it shut this node out of every subnet they share,
// that is why, whatever the dial found.
std::unexpected<EstablishError> unreachable(const driver::AttachDialOutcome& route, std::string text) {
  if (auto shut = shut_out_words(route.node)) text = std::move(*shut);
  return std::unexpected(EstablishError{Kind::Unreachable, std::move(text)});
}

// The daemon's route to the target: a node it dialled, or this one after all.
qel::Result<void, EstablishError> find_elsewhere(Finding& f) {
  // The route is asked over a link of its own, apart from est.broker, which later carries the
  // attach itself.
  auto link = driver::system_link();
  auto client = link->connect(driver::Carrier::Pump);
  if (!client) return fail("broker connect: " + client.error());
  auto route = driver::daemon_call(*link, **client, f.target, f.show_wait);
  using RK = driver::AttachDialOutcome::Kind;
  switch (route.kind) {
    case RK::Dialed:
      // Setting remote_conn is what makes establish() open a mesh stream instead of a local
      // subscription.
      f.remote_conn = route.conn.conn_id;
      f.used_conn = route.conn.conn_id;
      f.est.remote = route.label;
      f.est.remote_node = route.conn.remote_id_hex;
      return {};
    case RK::SeveralNodes: return refused(route.text);
    case RK::NotFound: return nowhere(f.target);
    // An address that names this node skipped find_here, because its text differs from its
    // endpoint part. The session is therefore looked up here by the endpoint part alone.
    case RK::OnThisNode: {
      QEL_TRY(found, find_session(*f.est.broker, f.bare));
      if (!found) return nowhere(f.target);
      f.local_session = found;
      return {};
    }
    case RK::NodeOffline:
      return unreachable(route, "'" + f.target + "' is on " + route.label + ", but it is not reachable (" +
                                    held_offline_words("it") +
                                    "): nothing was sent; attach again once it lists online.");
    case RK::Failed:
      return unreachable(route,
                         "'" + f.target + "' is on " + route.label + ", but it is not reachable (" + route.text + ").");
  }
  return {};
}

// A mesh stream to the session on the target's node, subscribed. The dialled connection
// is used once; a second try dials afresh.
qel::Result<void, EstablishError> open_remote(Finding& f, AttachIntent intent) {
  client::BrokerClient& b = *f.est.broker;
  // Holds the dialled connection for the first try only. Emptying it sends a retry back to the
  // daemon for a new connection, as the first may be the one that was reset.
  std::optional<std::uint64_t> slot = f.remote_conn;
  const std::optional<std::string> endpoint_id = f.bare;
  auto request = [&]() -> qel::Result<std::uint64_t, std::string> {
    std::uint64_t conn_id = 0;
    if (slot) {
      conn_id = *slot;
      slot.reset();
    } else {
      auto link = driver::system_link();
      auto client = link->connect(driver::Carrier::Pump);
      if (!client) return std::unexpected("'" + f.target + "' is no longer reachable");
      auto route = driver::daemon_call(*link, **client, f.target);
      if (route.kind != driver::AttachDialOutcome::Kind::Dialed)
        return std::unexpected("'" + f.target + "' is no longer reachable");
      conn_id = route.conn.conn_id;
    }
    f.used_conn = conn_id;
    // Each try takes a new operation id from the counter, so a retry is not mistaken for the
    // request before it.
    return open_attach_stream(b, conn_id, f.est.ops->fetch_add(1), 0, intent, endpoint_id, f.code);
  };
  auto stream = retry_on_reset(request);
  if (!stream) {
    // The connection the dial found can end before the stream opens, as it does when that
    // node has just shut this one out: then that is why.
    if (f.est.remote_node)
      if (auto shut = shut_out_words(*f.est.remote_node))
        return std::unexpected(EstablishError{Kind::Unreachable, std::move(*shut)});
    return fail("attach request: " + stream.error());
  }
  if (auto s = client::net_stream_subscribe(b, *stream, 0); !s) return fail("stream subscribe: " + s.error().text);
  f.est.link = AttachLink{AttachLink::Mode::Stream, *stream, 0};
  return {};
}

// The session found and attached: through the broker's own subscription for one of
// this node's (nothing on this node serves attach streams that arrive on its loopback
// row yet), over a mesh stream for another node's.
qel::Result<void, EstablishError> establish(Finding& f, AttachIntent intent,
                                            std::optional<client::BrokerClient> conn) {
  // A daemon that is there but silent is told apart from one that is down. The DaemonDown text
  // stays empty because the caller writes its own words for that kind.
  if (!client::is_running()) {
    if (auto silent = client::daemon_silent()) return std::unexpected(EstablishError{Kind::Unreachable, *silent});
    return std::unexpected(EstablishError{Kind::DaemonDown, {}});
  }
  if (!conn) {
    auto c = connect_broker_polled();
    if (!c) return fail(c.error());
    conn = std::move(*c);
  }
  // Both objects live on the heap so that Established can be moved: an atomic cannot be moved
  // itself, and a pointer to the broker stays good when its owner moves.
  f.est.broker = std::make_unique<client::BrokerClient>(std::move(*conn));
  f.est.ops = std::make_unique<std::atomic<std::uint64_t>>(fresh_op_start());
  // The two are equal when the target carries no address part; only then may a session here answer
  // for it without asking the daemon.
  if (f.target == f.bare) QEL_TRY_VOID(find_here(f));
  if (!f.local_session) QEL_TRY_VOID(find_elsewhere(f));
  if (f.remote_conn) return open_remote(f, intent);
  QEL_TRY(link, subscribe_local(*f.est.broker, f.target, *f.local_session, intent, f.code, f.est.early));
  f.est.link = link;
  return {};
}

}  // namespace

// Text that does not parse as an address comes back whole, so rc_establish then treats it as a
// bare endpoint.
std::string endpoint_part(std::string_view target) {
  auto a = proto::addr::parse_address(target);
  if (!a) return std::string(target);
  return a->endpoint;
}

EstablishResult rc_establish(std::string_view target, AttachIntent intent, std::optional<client::BrokerClient> conn,
                             std::optional<std::string> code, bool show_wait) {
  const std::uint64_t est_seq = g_est_seq.fetch_add(1);
  Finding f;
  f.show_wait = show_wait;
  f.target = std::string(target);
  f.bare = endpoint_part(target);
  f.code = std::move(code);
  if (auto r = establish(f, intent, std::move(conn)); !r) return std::move(r.error());
  const Established& est = f.est;
  // Written before the return, since `est` refers into the object that is moved out there. A local
  // attach logs stream=0 and a mesh attach session=0.
  obs_line("rc-establish.log", "RC_ESTABLISH est_seq=" + std::to_string(est_seq) + " endpoint=" + f.target +
                                   " intent=" + std::string(intent_text(intent)) + " conn=" +
                                   std::to_string(f.used_conn) + " session=" +
                                   std::to_string(f.local_session.value_or(0)) + " stream=" +
                                   std::to_string(est.link.mode == AttachLink::Mode::Stream ? est.link.id : 0) +
                                   " remote=" + est.remote.value_or("-"));
  return std::move(f.est);
}

// What tells of this node's revocation by the remote node: its own tombstone, which the
// node's daemon records when a member says so, or the refusal's own words.
std::string revocation_of(const Established& current, std::string_view failure) {
  // A local attach has no remote node that could have revoked this one.
  if (!current.remote_node) return {};
  if (auto own = store::identity::own_node_hex())
    if (auto shut = store::revocation::shut_out_by(*own, *current.remote_node); !shut.empty()) return shut;
  // The words are cut from the known phrase up to the first closing bracket or line end. With P
  // for that phrase, "closed (P 'lab') by peer" yields "P 'lab'".
  const auto at = failure.find(store::revocation::kRevokedFrom);
  if (at == std::string_view::npos) return {};
  auto said = failure.substr(at);
  if (auto end = said.find_first_of(")\n"); end != std::string_view::npos) said = said.substr(0, end);
  return std::string(said);
}

std::string way_back_words(std::string_view revoked) {
  // A subnet is named only when there is exactly one; with none or several the words carry a
  // placeholder, as no single name would be right.
  const auto subnets = store::revocation::revoked_subnets(revoked);
  return "this node comes back only by " +
         store::revocation::way_back(subnets.size() == 1 ? std::string_view(subnets[0]) : "<subnet>");
}

namespace {

// The screen cleared, `text` alone in its middle.
std::string centered_notice(const std::string& text) {
  std::size_t chars = 0;
  // Counts characters, not bytes: UTF-8 continuation bytes have the form 10xxxxxx and are skipped,
  // so the three-byte "…" adds one.
  for (unsigned char ch : text)
    if ((ch & 0xC0) != 0x80) ++chars;
  std::size_t row = 12, cols = 80;
  if (auto sz = platform::term::window_size()) {
    row = std::max<std::size_t>(sz->rows / 2, 1);
    cols = sz->cols;
  }
  // Terminal columns start at 1. With 80 columns and 30 characters this gives (80 - 30) / 2 + 1 =
  // 26; text as wide as the screen or wider starts at column 1.
  std::size_t col = cols > chars ? (cols - chars) / 2 + 1 : 1;
  return "\x1b[2J\x1b[H\x1b[" + std::to_string(row) + ";" + std::to_string(col) + "H" + text;
}

}  // namespace

Redialed redial(std::string_view target, AttachIntent intent, std::string_view reason, const Established& current,
                KeyReader& keys, int out_fd) {
  using namespace std::chrono_literals;
  const std::string label = shown_text(current.remote.value_or("local daemon"));
  const auto start = clock::now();
  // The countdown goes on each second, also while a dial waits on its answer.
  WaitNotice countdown(
      [&label](std::chrono::steady_clock::duration waited) {
        const auto waited_ms = std::chrono::duration_cast<std::chrono::milliseconds>(waited).count();
        // Held at zero because a dial begun inside the window may outlast it. The seconds are
        // rounded up below: 29,600 ms left shows as 30s, and 0s appears only when nothing is left.
        const long left_ms = std::max<long>(kRedialWindowSecs * 1000L - static_cast<long>(waited_ms), 0);
        return centered_notice("Reconnecting to " + label + "… " + std::to_string((left_ms + 999) / 1000) + "s");
      },
      out_fd);
  int attempt = 0;
  for (;;) {
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - start);
    // Checked only between attempts, so a dial begun just before the end still runs to its finish
    // and can succeed.
    if (elapsed >= std::chrono::seconds(kRedialWindowSecs)) {
      Redialed r{false, std::string(reason), false, {}};
      // Asked only for a local attach, where the daemon is the other end; for a remote one the
      // banner speaks of the connection.
      if (!current.remote) r.daemon_down = !client::is_running();
      return r;
    }
    ++attempt;
    obs_line("rc-reconnect.log", "RC_RECONNECT_ATTEMPT endpoint=" + std::string(target) + " target=" + label +
                                     " attempt=" + std::to_string(attempt) +
                                     " elapsed_ms=" + std::to_string(elapsed.count()));
    // Keys typed meanwhile are dropped; a detach ends the wait.
    auto detached = [&](clock::time_point until) {
      for (;;) {
        // Input that has ended counts as a detach, since no key could end the wait any more.
        if (keys.ended()) return true;
        auto h = keys.hold_until();
        // Wakes at the earlier of the caller's limit and the moment when held keys must be given
        // up.
        auto wait_end = h ? std::min(until, *h) : until;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(wait_end - clock::now()).count();
        struct pollfd p {keys.fd(), POLLIN, 0};
        // The clamp to zero matters: a negative timeout would make poll wait without limit.
        int n = ::poll(&p, 1, static_cast<int>(std::max<long long>(left, 0)));
        std::vector<AttachInput> got;
        if (n > 0) got = keys.read_ready();
        // Keys still held at their deadline join the others, so a detach among them is seen too.
        if (h && clock::now() >= *h) {
          auto held = keys.give_up_held();
          for (auto& in : held) got.push_back(std::move(in));
        }
        for (auto& in : got)
          if (in.kind == AttachInput::Kind::Detach) return true;
        // Tested after the read, so a call whose limit is already reached still looks once at the
        // waiting keys.
        if (clock::now() >= until) return false;
      }
    };
    // A limit of now takes in what was typed during the last dial without waiting, before another
    // dial blocks this thread.
    if (detached(clock::now())) return Redialed{true, {}, false, {}};
    // Each attempt opens its own broker connection and sends no code, even if the first attach was
    // given one.
    auto r = rc_establish(target, intent, std::nullopt, std::nullopt);
    if (auto* e = std::get_if<Established>(&r)) return Redialed{std::move(*e), {}, false, {}};
    // Only a revocation ends the loop early; other errors, refusals included, are tried again
    // until the window closes.
    if (auto revoked = revocation_of(current, std::get<EstablishError>(r).text); !revoked.empty())
      return Redialed{false, std::string(reason), false, std::move(revoked)};
    // The one-second pause between attempts is spent reading keys, so a detach takes effect at
    // once here.
    if (detached(clock::now() + 1s)) return Redialed{true, {}, false, {}};
  }
}

}  // namespace qel::cli::rc
