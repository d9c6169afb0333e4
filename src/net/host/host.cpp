#include "net/host/host.hpp"

#include <algorithm>
#include <condition_variable>
#include <thread>
#include <nlohmann/json.hpp>

#include "net/endpoint/peer_addr.hpp"
#include "net/host/pipe.hpp"
#include "net/host/setup_bound.hpp"
#include "net/mdns/lan.hpp"
#include "proto/oneline.hpp"
#include "net/pairing/meet_server.hpp"
#include "wire/mesh/cross_node.hpp"

namespace qel::net::nethost {

namespace msg = wire::msg;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr auto kPoll = 500ms;
// What the QUIC layer says of a handshake that heard nothing of the peer for its bound.
constexpr std::string_view kHandshakeQuiet = "handshake timed out";
// A kept connection heard from this lately is taken as it is; one quiet for longer must
// answer a PING first, within as long as the connection itself gives its peer before
// taking it for gone (never less than the bound, or two of its probe timeouts): on a
// slow, full link the answer is only late, and behind a queue that drops most of the
// peer's packets only a later ask is answered.
constexpr auto kHeardLately = 250ms;
constexpr auto kPingBound = 1s;
// How often a removed peer's connection looks whether its last answers went out.
constexpr auto kAnswerPoll = 20ms;
// How long an ended connection's readers get to take in what it had received: they need
// no peer for it, only their turn on a busy machine.
constexpr auto kReadersDrain = 2s;
// Messages a peer sent whole that stay held for serving after their connection ended;
// past this many, or this many bytes, those of the next connection to end go with it.
constexpr std::size_t kKeptMessagesMax = 1024;
constexpr std::uint64_t kKeptMessageBytesMax = 64ULL << 20;

std::uint64_t wall_ms() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

Deadline soon(Deadline limit) { return std::min(limit, Clock::now() + kPoll); }

// Whether the peer answers on the connection: heard from lately, or answering a PING.
bool answers(quic::Connection& conn) {
  const auto quiet = conn.quiet_for();
  if (quiet < kHeardLately) return true;
  const auto pto = conn.pto();
  const auto left = quic::unanswered_bound(pto) - quiet;
  return conn.ping(Clock::now() + std::max<std::chrono::nanoseconds>({kPingBound, 2 * pto, left}));
}

// Tells one set of this node's subnet seeds from another (a join, a leave, a rotation)
// without keeping the seeds themselves.
std::string seeds_mark(const std::vector<SubnetSeed>& seeds) {
  auto digest = [](const auto& bytes) {
    return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  };
  std::string mark;
  for (const auto& s : seeds) {
    mark += s.name;
    mark += '\n' + std::to_string(s.epoch) + ' ' + std::to_string(digest(s.seed));
    if (s.prev_seed) mark += ' ' + std::to_string(digest(s.prev_seed->seed));
    if (s.admin_seed) mark += ' ' + std::to_string(digest(*s.admin_seed));
    mark += '\n';
  }
  return mark;
}

void note_marks(const RosterPayload& payload, std::set<PeerHeld::Mark>& into) {
  for (const auto& t : payload.tombstones) into.insert(PeerHeld::Mark::of(t));
  for (const auto& a : payload.readmissions) into.insert(PeerHeld::Mark::of(a));
}

// The proof's catch-up, watched for what the peer holds: the rows its frame shows and,
// on the dialing side, the rows this node showed it, which the peer answered only once
// it had read them. The callbacks run on the proof's own thread.
std::optional<ProofContext> watch_catch_up(std::optional<ProofContext> ctx, const std::shared_ptr<PeerHeld>& held,
                                           bool dialer) {
  if (!ctx) return ctx;
  auto shown = std::make_shared<std::set<PeerHeld::Mark>>();
  if (dialer && ctx->roster_offer)
    ctx->roster_offer = [offer = std::move(ctx->roster_offer), shown](const std::set<std::string>& subnets,
                                                                      const proto::json::JsonValue& addr) {
      auto payload = offer(subnets, addr);
      note_marks(payload, *shown);
      return payload;
    };
  ctx->roster_merge = [merge = std::move(ctx->roster_merge), held, shown](std::string_view peer,
                                                                          const RosterPayload& payload) {
    note_marks(payload, held->marks);
    held->marks.insert(shown->begin(), shown->end());
    if (merge) merge(peer, payload);
  };
  return ctx;
}

// This node's epoch of each subnet the peer proved at it.
void note_epochs(const std::vector<SubnetSeed>& seeds, const ProvenSubnets& proven, PeerHeld& held) {
  for (const auto& s : seeds)
    if (proven.contains(s.name)) held.epochs[s.name] = s.epoch;
}

std::int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

// Whether a peer proven at `now` has left the socket it had at `before`: the same
// family, another port. One endpoint has one socket per family, so another source
// address on the same port is the same socket reached another way.
bool socket_moved(std::string_view before, std::string_view now) {
  auto before_colon = before.rfind(':'), now_colon = now.rfind(':');
  if (before.empty() || now.empty() || before_colon == std::string_view::npos || now_colon == std::string_view::npos)
    return false;
  if ((before.front() == '[') != (now.front() == '[')) return false;
  return before.substr(before_colon) != now.substr(now_colon);
}

// ---- the halves of a QUIC stream ----

class QuicWriter final : public StreamWriter {
 public:
  explicit QuicWriter(quic::SendStream s) : s_(std::move(s)) {}
  qel::Result<void, HostError> write_all(std::string_view bytes, Deadline deadline) override {
    if (auto r = s_.write_all(bytes, deadline); !r) return std::unexpected(other_error(r.error().text));
    return {};
  }
  qel::Result<void, HostError> finish(Deadline) override {
    if (auto r = s_.finish(); !r) return std::unexpected(other_error(r.error().text));
    return {};
  }
  void reset() override { s_.reset(0); }
  bool sent_whole() const override { return s_.sent_whole(); }
  void set_urgent() override { s_.set_urgent(); }
  qel::Result<void, HostError> write_while_taken(std::string_view bytes, std::chrono::milliseconds stall) override {
    if (auto r = s_.write_while_taken(bytes, stall, taken_); !r) return std::unexpected(other_error(r.error().text));
    return {};
  }
  qel::Result<std::uint64_t, HostError> wait_taken(std::uint64_t at_most, std::chrono::milliseconds stall) override {
    auto r = s_.wait_taken(at_most, stall, taken_);
    if (!r) return std::unexpected(other_error(r.error().text));
    return *r;
  }

 private:
  quic::SendStream s_;
};

class QuicReader final : public StreamReader {
 public:
  explicit QuicReader(quic::RecvStream s) : s_(std::move(s)) {}
  Read read(std::size_t max, Deadline deadline) override {
    auto r = s_.read_chunk(max, deadline);
    if (!r) {
      if (r.error().kind == quic::Error::Kind::TimedOut) return {};
      return {r.error().kind == quic::Error::Kind::Reset ? Read::Kind::Reset : Read::Kind::End, {}};
    }
    if (!*r) return {Read::Kind::End, {}};
    if ((*r)->empty()) return {};
    return {Read::Kind::Data, std::string((*r)->begin(), (*r)->end())};
  }
  void stop() override { s_.stop(0); }
  void pace() override { s_.pace(); }
  void grant(std::uint64_t n) override { s_.grant(n); }

 private:
  quic::RecvStream s_;
};

}  // namespace

// ---- the dial permits ----

class Limiter {
 public:
  explicit Limiter(std::size_t permits) : free_(permits) {}
  // False when `until` passed or the host stops first.
  bool acquire(Deadline until, const std::atomic<bool>& stopping) {
    std::unique_lock lk(mu_);
    while (free_ == 0) {
      if (stopping.load() || Clock::now() >= until) return false;
      cv_.wait_until(lk, soon(until));
    }
    --free_;
    return true;
  }
  void release() {
    {
      std::lock_guard g(mu_);
      ++free_;
    }
    cv_.notify_one();
  }
  std::size_t free() const {
    std::lock_guard g(mu_);
    return free_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::size_t free_;
};

struct Permit {
  Limiter* l = nullptr;
  ~Permit() {
    if (l) l->release();
  }
};

// ---- bounds fired by the ticker ----

// The ticker sleeps until the next bound falls due, or a second on while `each_second`
// says it has more to do; an idle host has nothing to wake it. Its liveness is the time
// of its last pass, or now while it waits: a ticker stuck in a bound's work shows a
// stamp that no longer moves.
class Bounds {
 public:
  std::uint64_t arm(Deadline at, std::function<void()> fire) {
    std::lock_guard g(mu_);
    auto token = next_++;
    items_[token] = {at, std::move(fire)};
    cv_.notify_all();
    return token;
  }
  void disarm(std::uint64_t token) {
    std::lock_guard g(mu_);
    items_.erase(token);
  }
  // The ticker: due bounds as they fall due, `each_second` once a second while it
  // answers true (and once when woken by `wake`).
  void run(const std::atomic<bool>& stopping, std::atomic<std::uint64_t>& liveness,
           const std::function<bool()>& each_second) {
    auto next_second = Clock::now() + 1s;
    bool seconds = true;
    while (!stopping.load()) {
      liveness.store(wall_ms());
      if (seconds && Clock::now() >= next_second) {
        next_second = Clock::now() + 1s;
        seconds = each_second();
      }
      std::vector<std::function<void()>> due;
      std::unique_lock lk(mu_);
      auto now = Clock::now();
      Deadline next = seconds ? next_second : Deadline::max();
      for (auto it = items_.begin(); it != items_.end();)
        if (it->second.first <= now) {
          due.push_back(std::move(it->second.second));
          it = items_.erase(it);
        } else {
          next = std::min(next, it->second.first);
          ++it;
        }
      if (!due.empty()) {
        lk.unlock();
        for (auto& f : due) f();
        continue;
      }
      if (stopping.load()) break;
      waiting_.store(true);
      if (!woken_) {
        if (next == Deadline::max())
          cv_.wait(lk);
        else
          cv_.wait_until(lk, next);
      }
      waiting_.store(false);
      if (woken_) {
        woken_ = false;
        seconds = true;
      }
    }
  }
  // Wakes the ticker for a pass and its seconds again (a connection was superseded, or
  // the host stops).
  void wake() {
    {
      std::lock_guard g(mu_);
      woken_ = true;
    }
    cv_.notify_all();
  }
  bool waiting() const { return waiting_.load(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::uint64_t, std::pair<Deadline, std::function<void()>>> items_;
  std::uint64_t next_ = 1;
  bool woken_ = false;
  std::atomic<bool> waiting_{false};
};

namespace {

// How often the ticker looks whether a connection's set-up is past its bound.
constexpr auto kSetupLook = 250ms;
// How long the accept path trusts the rosters it read for whose key is a member's.
constexpr auto kMemberLook = 2s;

// Closes a connection once the set-up it guards is past its bound (SetupBound): looked
// at by the ticker every kSetupLook while the guard lives. The bound reads its set-up's
// stage, which lives on the setting-up thread's stack: a look runs only under the
// guard's lock while it lives, so none is still running once the guard is gone.
class SetupGuard {
 public:
  SetupGuard(Bounds& b, std::shared_ptr<SetupBound> setup, quic::Connection conn)
      : b_(b), st_(std::make_shared<State>(std::move(setup), conn)) {
    st_->setup->watch(std::move(conn));
    std::lock_guard g(st_->mu);
    arm_locked(b_, st_);
  }
  ~SetupGuard() {
    std::lock_guard g(st_->mu);
    st_->done = true;
    b_.disarm(st_->token);
  }
  SetupGuard(const SetupGuard&) = delete;
  SetupGuard& operator=(const SetupGuard&) = delete;

 private:
  struct State {
    State(std::shared_ptr<SetupBound> s, quic::Connection c) : setup(std::move(s)), conn(std::move(c)) {}
    std::mutex mu;
    bool done = false;
    std::uint64_t token = 0;
    std::shared_ptr<SetupBound> setup;
    quic::Connection conn;
  };
  static void arm_locked(Bounds& b, const std::shared_ptr<State>& st) {
    st->token = b.arm(Clock::now() + kSetupLook, [&b, st] {
      // Taken off the ticker's list before it runs: the guard may have gone meanwhile.
      std::lock_guard g(st->mu);
      if (st->done) return;
      if (auto passed = st->setup->past()) {
        st->conn.close(0, passed->nothing_came ? "nothing of a membership proof came within " + bound_text(passed->bound)
                                               : std::string("connection set-up bound passed"));
        return;
      }
      arm_locked(b, st);
    });
  }

  Bounds& b_;
  std::shared_ptr<State> st_;
};

proto::json::JsonValue addr_json(const quic::NodeId& id, const std::vector<std::string>& addrs) {
  msg::NodeAddress a;
  a.id = id;
  for (auto& s : addrs) {
    auto parsed = msg::parse_socket_addr(s);
    if (!parsed) continue;
    msg::NodeAddress::Transport t = msg::NodeAddress::Ip{*parsed};
    if (std::find(a.addrs.begin(), a.addrs.end(), t) == a.addrs.end()) a.addrs.push_back(std::move(t));
  }
  return msg::write_node_address(a);
}

quic::Result<quic::Endpoint> bind_for_mode(const NetHostSettings& s) {
  auto config = [&](std::vector<std::string> addrs) {
    return quic::BindConfig{s.node_key, {std::string(kMeshAlpn), std::string(kPairAlpn)}, std::move(addrs),
                            !s.no_lan_discovery, false, std::nullopt};
  };
  if (s.bind) return s.bind(config({"127.0.0.1:0"}));
  auto ep = endpoint::bind_endpoint(s.relay, {std::string(kMeshAlpn), std::string(kPairAlpn)}, s.node_key, s.mode,
                                    s.no_lan_discovery);
  if (!ep) return std::unexpected(quic::Error{quic::Error::Kind::Io, ep.error().text});
  return std::move(*ep);
}

// One blocking dial's outcome, settled once: by the dial, or by its caller's bound.
struct DialJob {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool cancelled = false;
  bool committing = false;
  qel::Result<Dialed, std::string> result = std::unexpected(std::string());
  // Where the dial is: past "quic-connect", the peer answered.
  StageLabel stage{"quic-connect"};
  std::shared_ptr<SetupBound> setup;
};

struct DialFailure {
  std::string text;
  bool past_bound = false;
};

}  // namespace

struct NetHost::Core {
  Core(NetHostSettings s, quic::Endpoint ep) : settings(std::move(s)), endpoint(std::move(ep)), shared(tasks) {}

  NetHostSettings settings;
  quic::Endpoint endpoint;
  TaskGroup tasks;
  NetShared shared;
  std::mutex proof_mu;
  std::optional<ProofContext> proof_ctx;
  Limiter limiter{kDialPermits};
  Bounds bounds;
  std::atomic<std::uint64_t> liveness{0};
  OpLedger dial_ledger, open_ledger;
  std::mutex loop_pair_mu, loop_row_mu;
  std::optional<std::uint64_t> loop_conn;
  std::atomic<bool> stopping{false};
  // Incoming connections still proving, strangers sharing a part (seats.hpp).
  ProofSeats unproven{settings.unproven_cap,
                      settings.unproven_cap - std::min(settings.unproven_cap, std::max<std::size_t>(1, settings.unproven_cap / 4)),
                      std::max<std::size_t>(1, settings.unproven_cap / 2),
                      [this](Clock::time_point at) { bounds.arm(at, [this] { unproven.look(); }); }};
  // Whether a key is on a roster here, as the stores read lately: read again at most
  // every kMemberLook, not for each connection of a crowd.
  std::mutex member_mu;
  MemberCheck members;
  Clock::time_point members_read{};
  bool member_key(const std::string& hex) {
    std::lock_guard g(member_mu);
    if (!settings.member_check) return false;
    if (Clock::now() - members_read >= kMemberLook || members_read == Clock::time_point{}) {
      members = settings.member_check();
      members_read = Clock::now();
    }
    return members && members(hex, {});
  }
  // The peers a proof afresh is under way to.
  std::mutex reproving_mu;
  std::set<std::string> reproving;
  std::once_flag stop_once;
  std::unique_ptr<pairhost::MeetServer> meet;

  std::string own_hex() const { return proto::identity::to_hex(settings.node_key.public_key()); }
  // The addresses a peer can reach: an unspecified bind lists the machine's own.
  proto::json::JsonValue own_addr() const { return endpoint::peer_addr_to_json(endpoint::own_addr(endpoint)); }
  std::optional<ProofContext> proof_snapshot() {
    std::lock_guard g(proof_mu);
    return proof_ctx;
  }
  std::string bound_message() const {
    return past_bound("broker QUIC op", settings.op_bound) + " — failing as an ordinary per-peer error";
  }
  // A dial past its bound at `stage`, `passed` as its set-up said: one whose connection
  // came up and whose peer was not quiet heard the peer answer, so it is not said to be
  // unresponsive. `op` names it in the words of a bound passed.
  std::string dial_past_bound(const std::string& stage, const std::optional<SetupBound::Passed>& passed,
                              std::string_view op = "broker QUIC op") const {
    const auto bound = passed ? passed->bound : settings.op_bound;
    // The pump's reason names the stage before these words already.
    const bool broker = op == "broker QUIC op";
    const std::string tail = broker ? " — failing as an ordinary per-peer error" : "";
    if (stage == "quic-connect" || !passed || passed->quiet) return past_bound(op, bound) + tail;
    return std::string(op) + ": the peer answered, but the connection to it was not proven within the " +
           bound_text(bound) + " bound" + (broker ? " (stage=" + stage + ")" : "") + tail;
  }

  // ---- streams ----

  std::shared_ptr<HeldStream> find_stream(std::uint64_t id) {
    std::lock_guard g(shared.streams_mu);
    auto it = shared.streams.find(id);
    return it == shared.streams.end() ? nullptr : it->second;
  }

  std::uint64_t register_stream(std::uint64_t conn_id, const std::string& remote_hex,
                                std::shared_ptr<std::atomic<std::uint64_t>> conn_bytes, PipeEnd halves,
                                bool initiated_locally, StreamLifetime lifetime, const std::shared_ptr<Core>& self) {
    auto id = shared.next_stream_id.fetch_add(1);
    HeldStream::Params p{id, conn_id, remote_hex, initiated_locally, lifetime, shared.ring_cap, std::move(conn_bytes)};
    auto held = std::make_shared<HeldStream>(std::move(p), std::move(halves.writer), tasks);
    std::shared_ptr<StreamReader> reader = std::move(halves.reader);
    held->set_reader(reader);
    {
      std::lock_guard g(shared.streams_mu);
      shared.streams[id] = held;
    }
    auto started = tasks.spawn("qel-net-read", [self, held, reader] { self->read_stream(held, *reader); });
    if (!started) {
      held->mark_finished();
      held->reader_done();
    }
    return id;
  }

  std::mutex taker_mu;
  TakeStream taker;

  TakeStream stream_taker() {
    std::lock_guard g(taker_mu);
    return taker;
  }

  // The peers' first records still coming in, before they are held or taken.
  FirstRecordPool first_records{settings.first_records_held_max};
  InboundMoves inbound_moves;

  // A peer's first line ran past what any sender writes: nobody will read it as a record.
  // The peer hears at once that nothing of it was taken, the stream leaves the table and
  // its bytes go; what the peer still sends is read into nothing until it ends.
  void refuse_first_record(const std::shared_ptr<HeldStream>& s) {
    {
      std::lock_guard g(shared.streams_mu);
      shared.streams.erase(s->id());
    }
    s->give_back();
    auto sent = s->send(wire::encode_too_large_refusal(opener_bound()), true, settings.op_bound);
    proto::oneline::write_stderr("STREAM_TOO_LARGE:" + std::to_string(s->id()) + ": a first record from " +
                                 s->remote_id_hex().substr(0, 12) + " ran past " + std::to_string(opener_bound()) +
                                 " bytes; refused" + (sent ? "" : " (the refusal did not go out: " + sent.error().message + ")") +
                                 ", nothing of it kept\n");
  }

  // A peer's stream that will bring no whole first record, or that its sender cut: it
  // leaves the table and what it held goes at once, unread and unserved. Once its reader
  // returns, the stream is gone and both of the peer's directions on it are reset.
  // `kept`: what of it stands.
  void cut_stream(const std::shared_ptr<HeldStream>& s, StreamReader& reader, std::string_view tag,
                  std::string_view what, std::string_view kept = "nothing of it kept") {
    {
      std::lock_guard g(shared.streams_mu);
      shared.streams.erase(s->id());
    }
    const auto line = std::string(tag) + ":" + std::to_string(s->id()) + ": the stream from " +
                      s->remote_id_hex().substr(0, 12) + " " + std::string(what) + "; " + std::string(kept);
    // Whoever reads it hears that it ends cut, not that it ended whole.
    s->tell_cut(line);
    s->give_back();
    reader.stop();
    forget_stream(s, "it was cut");
    proto::oneline::write_stderr(line + "\n");
  }

  // How one stream is read, on its own thread.
  struct StreamRead {
    Core& core;
    const std::shared_ptr<HeldStream>& self;
    StreamReader& reader;
    const bool peer = !self->initiated_locally();
    // A peer's stream may be one this process serves itself; its first line tells. Until
    // that line is in, its bytes wait in `head`.
    TakeStream take = peer ? core.stream_taker() : nullptr;
    FirstRecord head{core.first_records, self->remote_id_hex(), self->id()};
    std::shared_ptr<StreamTaker> taker{};
    // The peer's first record is not whole yet: a stream that brings no byte for the
    // bound is reset (so is a refused one), and one that ends is no record. This node's
    // own row is no peer's: what it carries comes from this process, whole or as a tunnel.
    const bool own_row = self->remote_id_hex() == core.own_hex();
    bool arriving = peer && !own_row;
    bool noted = false;
    std::uint64_t came = 0;
    Deadline last_byte = Clock::now();
    // Read and not yet granted back: a peer's stream is read paced, so one that waits for
    // room in the pool holds back its own sender and no other stream of the connection.
    std::uint64_t ungranted = 0;
    // Refused: what more comes is counted, up to one more record's worth, and dropped.
    std::optional<std::uint64_t> dropped{};

    void hold(std::string_view bytes) {
      self->append(bytes);
      // A peer's stream with something to serve: whoever waits for one is told.
      if (peer && !noted && !bytes.empty()) {
        noted = true;
        core.shared.arrivals.note();
      }
    }
    void refuse() {
      head.clear();
      take = nullptr;
      arriving = false;
      dropped = 0;
      core.refuse_first_record(self);
    }
    // The head is in up to a line feed, or past the bound: taken, held or refused.
    void settle_head(std::size_t from) {
      auto nl = head.bytes().find('\n', from);
      if (nl == std::string::npos && head.bytes().size() <= opener_bound()) return;
      if (nl == std::string::npos || nl > opener_bound()) return refuse();
      taker = take(StreamHead{self, std::string_view(head.bytes()).substr(0, nl), core.settings.op_bound});
      take = nullptr;
      arriving = false;
      if (taker) {
        self->mark_taken();
        taker->data(head.bytes());
      } else {
        hold(head.bytes());
      }
      head.clear();
    }
    // False once the stream is done with.
    bool data(std::string_view bytes) {
      last_byte = Clock::now();
      came += bytes.size();
      if (peer && !own_row && came >= kMovesBesideFrom) core.inbound_moves.moved(self->remote_id_hex(), last_byte);
      if (peer) ungranted += bytes.size();
      if (dropped) {
        if ((*dropped += bytes.size()) <= kOpenerMax) return true;
        reader.stop();
        core.forget_stream(self, "it was dropped");
        return false;
      }
      if (taker) {
        taker->data(bytes);
      } else if (take) {
        const auto from = head.bytes().size();
        head.add(bytes);
        settle_head(from);
      } else {
        hold(bytes);
        if (peer && self->opener_refused())
          refuse();
        else if (arriving && self->opener())
          arriving = false;
      }
      return true;
    }
    // The stream ended; `reset`: its sender cut it.
    void end(bool reset) {
      if (taker) return taker->end();
      if (dropped) return core.forget_stream(self, "it was dropped");
      if (peer && (reset || arriving)) {
        const auto n = " after " + std::to_string(came) + " bytes";
        // Past a whole first record, its reader may have acted on it already: that stands.
        if (reset && self->opener())
          return cut("STREAM_RESET", "was reset by its sender" + n + ", its first record whole",
                     self->seat_taken() ? "what its reader took of it stands, nothing more of it is read"
                                        : "nothing of it kept");
        return reset ? cut("STREAM_RESET", "was reset by its sender" + n)
                     : cut("STREAM_CUT", "ended" + n + " without a whole first record");
      }
      self->mark_finished();
    }
    // Another peer's stream moved within the bound: the way in is taken, and this first
    // record's silence may be its share of it (see InboundMoves).
    bool held_on_way_in() const {
      return arriving && core.inbound_moves.others_since(self->remote_id_hex(),
                                                         Clock::now() - core.settings.first_record_idle);
    }
    void stalled() {
      cut("STREAM_STALLED", "brought no byte of its first record for " +
                                std::to_string(core.settings.first_record_idle.count()) + " ms after " +
                                std::to_string(came) + " bytes; reset");
    }
    // A peer's stream with its first record in that nobody serves or answers (it waits for
    // a lane, a slot, or a brain), not yet ended by its sender: one that brings no byte
    // for the bound meanwhile is dead weight, whatever its record, and is reset.
    bool waits_unserved() const {
      return peer && !own_row && !arriving && !dropped && !taker && !self->seat_taken() && !self->answering();
    }
    void stalled_unserved() {
      cut("STREAM_STALLED", "brought no byte for " + std::to_string(core.settings.first_record_idle.count()) +
                                " ms after " + std::to_string(came) + " bytes while it waited to be served; reset");
    }
    void cut(std::string_view tag, std::string_view what, std::string_view kept = "nothing of it kept") {
      head.clear();
      core.cut_stream(self, reader, tag, what, kept);
    }

    void run() {
      if (peer) reader.pace();
      for (;;) {
        if (core.stopping.load() || self->removed()) {
          reader.stop();
          if (taker) taker->end();
          return;
        }
        const bool waiting = head.must_wait();
        if (ungranted > 0 && !waiting) {
          reader.grant(ungranted);
          ungranted = 0;
        }
        // While this side holds the sender back, its silence is not the sender's.
        if (waiting && ungranted > 0) last_byte = Clock::now();
        if (!taker && !self->wait_for_hold_room(Clock::now() + kPoll)) {
          last_byte = Clock::now();
          continue;
        }
        auto until = Clock::now() + (waiting ? kAnswerPoll : kPoll);
        if (arriving || dropped) {
          if (Clock::now() >= last_byte + core.settings.first_record_idle && !held_on_way_in()) return stalled();
          until = std::min(until, std::max(last_byte + core.settings.first_record_idle, Clock::now() + kPoll));
        } else if (!waits_unserved()) {
          // Served or answered: whoever serves it bounds its own wait.
          last_byte = Clock::now();
        } else {
          if (Clock::now() >= last_byte + core.settings.first_record_idle) return stalled_unserved();
          until = std::min(until, last_byte + core.settings.first_record_idle);
        }
        auto r = reader.read(kChunkMax, until);
        switch (r.kind) {
          case StreamReader::Read::Kind::Data:
            if (!data(r.bytes)) return;
            break;
          case StreamReader::Read::Kind::End: return end(false);
          case StreamReader::Read::Kind::Reset: return end(true);
          case StreamReader::Read::Kind::Idle: break;
        }
      }
    }
  };

  void read_stream(const std::shared_ptr<HeldStream>& self_held, StreamReader& reader) {
    StreamRead{*this, self_held, reader}.run();
    self_held->reader_done();
  }

  // `why`: what a repeat of the op that opened it is told.
  void forget_stream(const std::shared_ptr<HeldStream>& s, std::string_view why) {
    s->remove();
    open_ledger.forget_id(s->id(), why);
  }

  // ---- connections ----

  // A newer connection supersedes the peer's older ones that this node dialled, when it
  // too was dialled here (the dialler ends what it dialled, so the two sides never end
  // both of a crossed pair), and every older one whose peer socket has since moved (the
  // peer restarted: they lead to a process that is gone).
  // A connection's "connected": where its peer's socket was when it was proven, if known.
  static msg::NetPresenceEvent connected_event(std::uint64_t id, const quic::Connection& conn,
                                               const std::string& remote) {
    msg::NetPresenceEvent ev;
    ev.change = "connected";
    ev.conn_id = id;
    ev.remote_id_hex = conn.remote_id_hex();
    if (!remote.empty()) ev.remote_addr = addr_json(conn.remote_id(), {remote});
    return ev;
  }

  Dialed register_connection(quic::Connection conn, ProvenSubnets proven, bool dialled,
                             const std::shared_ptr<Core>& self, std::string mark, std::shared_ptr<const PeerHeld> held) {
    auto hex = conn.remote_id_hex();
    auto id = shared.next_conn_id.fetch_add(1);
    auto remote = conn.remote_addr();
    ConnRow row{hex, conn, std::move(proven)};
    row.dialled = dialled;
    row.seeds_mark = std::move(mark);
    row.held = std::move(held);
    row.remote_addr = remote;
    row.stream_at->store(steady_ms());
    auto bytes = row.held_bytes;
    auto stamp = row.stream_at;
    auto leaving = row.leaving;
    std::unique_lock announcing(*row.announce);
    bool superseded = false;
    {
      std::lock_guard g(shared.conns_mu);
      for (auto& [other_id, other] : shared.conns)
        if (other.remote_id_hex == hex && other.connection &&
            ((dialled && other.dialled) || socket_moved(other.remote_addr, remote)))
          other.superseded = superseded = true;
      shared.conns.emplace(id, std::move(row));
    }
    if (superseded) bounds.wake();
    auto ev = connected_event(id, conn, remote);
    // The peer proved its key from here: what the local network says no longer displaces it.
    if (!remote.empty()) {
      mdns::note_proven(conn.remote_id(), remote);
      // Its next connections from there are a member's, not a stranger's.
      endpoint.note_member(conn.remote_id(), remote);
    }
    // Before the event goes out: whoever reads the book on hearing of the peer finds where
    // it is now, also when it came to us from an address we never knew (restarted on a new port).
    if (!remote.empty() && settings.record_peer_addr) settings.record_peer_addr(hex, ev.remote_addr);
    shared.presence.publish(std::move(ev));
    announcing.unlock();
    auto started = tasks.spawn("qel-net-conn", [self, conn, id, hex, bytes, stamp, leaving] {
      self->serve_connection(conn, id, hex, bytes, stamp, leaving, self);
    });
    if (!started) {
      conn.close(0, "no thread for the connection");
      end_connection(id, hex);
      return {id, hex};
    }
    // A membership change that landed while the proof ran: its look may have missed this row.
    (void)close_removed(self, id);
    return {id, hex};
  }

  // Takes the peer's streams in until the connection ends, then drops its row.
  void serve_connection(quic::Connection conn, std::uint64_t id, const std::string& hex,
                        std::shared_ptr<std::atomic<std::uint64_t>> bytes,
                        std::shared_ptr<std::atomic<std::int64_t>> stamp,
                        std::shared_ptr<std::atomic<bool>> leaving, const std::shared_ptr<Core>& self) {
    bool accepting = true;
    while (!stopping.load() && !conn.close_info()) {
      if (leaving->load()) accepting = false;
      if (!accepting) {
        (void)conn.closed(Clock::now() + kPoll);
        continue;
      }
      auto bi = conn.accept_bi(Clock::now() + kPoll);
      if (bi && leaving->load()) {
        // Came after the peer's removal: nothing of it is served.
        bi->recv.stop(kNotMemberCode);
        bi->send.reset(kNotMemberCode);
        continue;
      }
      if (bi && inbound_held(id) >= kInboundStreamsMax) {
        // The peer's streams nobody has retired yet are all we hold for it.
        bi->recv.stop(1);
        bi->send.reset(1);
        continue;
      }
      if (bi) {
        stamp->store(steady_ms());
        register_stream(id, hex, bytes,
                        PipeEnd{std::make_unique<QuicWriter>(std::move(bi->send)),
                                std::make_unique<QuicReader>(std::move(bi->recv))},
                        false, StreamLifetime::Durable, self);
        continue;
      }
      if (bi.error().kind != quic::Error::Kind::TimedOut) accepting = false;
    }
    if (stopping.load()) {
      conn.close(0, "node stopping");
    } else {
      ProvenSubnets proven;
      {
        std::lock_guard g(shared.conns_mu);
        if (auto it = shared.conns.find(id); it != shared.conns.end()) proven = it->second.proven_subnets;
      }
      note_shut_out(conn, hex, proven);
      // Why a peer's connection ended is otherwise told nowhere; the peer's reason is its own text.
      if (auto info = conn.close_info())
        proto::oneline::emit("CONN_ENDED:" + hex.substr(0, 12) + ": connection " + std::to_string(id) + " — " +
                             info->text);
    }
    end_connection(id, hex, true);
  }

  // Closes the superseded connections nothing uses any more: no stream of theirs has a
  // subscriber or awaits an answer (the peer's to a request sent whole, or this node's),
  // and none was opened for twice the operation bound (an open, its send and the
  // subscribe that follows fall within one). An asker that reads its answer later does
  // not find it cut.
  // True while a superseded connection still has its row: it is looked at again.
  bool close_superseded() {
    const auto quiet_since = steady_ms() - 2 * static_cast<std::int64_t>(settings.op_bound.count());
    std::map<std::uint64_t, quic::Connection> idle;
    bool pending = false;
    {
      std::lock_guard g(shared.conns_mu);
      for (auto& [id, row] : shared.conns)
        if (row.superseded && row.connection) {
          pending = true;
          if (row.stream_at->load() <= quiet_since) idle.emplace(id, *row.connection);
        }
    }
    if (idle.empty()) return pending;
    {
      std::lock_guard g(shared.streams_mu);
      for (auto& [sid, s] : shared.streams)
        if (idle.contains(s->conn_id()) && (s->seat_taken() || s->unsettled())) idle.erase(s->conn_id());
    }
    for (auto& [id, conn] : idle) conn.close(0, "superseded by a newer connection");
    return pending;
  }

  // A connection that stands to the peer spares a dial, whichever side dialled it: after
  // the peer restarts the standing one is the peer's and a handshake of our own may not
  // get through its link in time (a stream opened before the peer's proof is done waits
  // for it there); one this node dialled is as good, and a full link may drown a second
  // handshake. None while reuse is off.
  std::optional<Dialed> standing_connection(const msg::NodeAddress& addr) {
    if (!settings.reuse_connections) return std::nullopt;
    return kept_connection(proto::identity::to_hex(addr.id));
  }

  std::optional<Dialed> kept_connection(const std::string& hex) {
    const auto mark = seeds_mark(settings.seed_source ? settings.seed_source() : std::vector<SubnetSeed>{});
    struct Kept {
      std::uint64_t id;
      quic::Connection conn;
      std::shared_ptr<std::atomic<std::int64_t>> stamp;
    };
    std::vector<Kept> rows;
    {
      std::lock_guard g(shared.conns_mu);
      for (auto it = shared.conns.rbegin(); it != shared.conns.rend(); ++it)
        if (it->second.remote_id_hex == hex && it->second.connection && !it->second.superseded &&
            !it->second.leaving->load() && it->second.seeds_mark == mark)
          rows.push_back({it->first, *it->second.connection, it->second.stream_at});
    }
    for (auto& k : rows) {
      if (k.conn.close_info()) continue;
      if (answers(k.conn)) {
        // In use from now: a newer connection arriving meanwhile does not close it under the caller.
        k.stamp->store(steady_ms());
        return Dialed{k.id, hex};
      }
    }
    return std::nullopt;
  }

  // Its "connected" once more, as when it came: for a pump that did not hear it then or
  // let it go since. Under the row's announce lock, so it never follows its "disconnected".
  bool announce_again(std::uint64_t id) {
    std::shared_ptr<std::mutex> announce;
    {
      std::lock_guard g(shared.conns_mu);
      auto it = shared.conns.find(id);
      if (it == shared.conns.end()) return false;
      announce = it->second.announce;
    }
    std::lock_guard told(*announce);
    msg::NetPresenceEvent ev;
    {
      std::lock_guard g(shared.conns_mu);
      auto it = shared.conns.find(id);
      if (it == shared.conns.end() || !it->second.connection) return false;
      ev = connected_event(id, *it->second.connection, it->second.remote_addr);
    }
    shared.presence.publish(std::move(ev));
    return true;
  }

  std::size_t inbound_held(std::uint64_t conn_id) {
    std::lock_guard g(shared.streams_mu);
    return static_cast<std::size_t>(std::count_if(shared.streams.begin(), shared.streams.end(), [&](const auto& kv) {
      return kv.second->conn_id() == conn_id && !kv.second->initiated_locally();
    }));
  }

  // A message the peer sent whole is this node's to take in once it came, whether or not
  // the sender still waits for the answer: it stays held past its connection until it is
  // served (its answer then goes nowhere) and retired.
  static bool outlives_connection(const HeldStream& s) { return s.awaits_answer() && s.answers_message(); }
  bool connected(std::uint64_t conn_id) {
    std::lock_guard g(shared.conns_mu);
    return shared.conns.contains(conn_id);
  }
  // The peers' streams held whose connection is none of `live`, and what they hold.
  struct Kept {
    std::size_t streams = 0;
    std::uint64_t bytes = 0;
    bool room_for(const HeldStream& s) const {
      return streams < kKeptMessagesMax && bytes + s.held_bytes() <= kKeptMessageBytesMax;
    }
    void add(const HeldStream& s) {
      ++streams;
      bytes += s.held_bytes();
    }
  };
  Kept kept_messages_locked(const std::set<std::uint64_t>& live) {
    Kept k;
    for (const auto& [sid, s] : shared.streams)
      if (!s->initiated_locally() && !live.contains(s->conn_id())) k.add(*s);
    return k;
  }

  // `ended`: the connection is over, so its streams' readers end soon after taking in
  // what it had received, which is waited for, within a bound, before they are ended here.
  void end_connection(std::uint64_t id, const std::string& hex, bool ended = false) {
    std::shared_ptr<std::mutex> announce;
    std::set<std::uint64_t> live;
    {
      std::lock_guard g(shared.conns_mu);
      if (auto it = shared.conns.find(id); it != shared.conns.end()) {
        announce = it->second.announce;
        shared.conns.erase(it);
      }
      for (const auto& [cid, row] : shared.conns) live.insert(cid);
      live.insert(id);  // its own are counted below
    }
    std::vector<std::shared_ptr<HeldStream>> gone;
    {
      std::lock_guard g(shared.streams_mu);
      auto kept = kept_messages_locked(live);
      for (auto it = shared.streams.begin(); it != shared.streams.end();) {
        const bool ours = it->second->conn_id() == id;
        if (ours && kept.room_for(*it->second) && outlives_connection(*it->second)) {
          kept.add(*it->second);
          ++it;
        } else if (ours) {
          gone.push_back(std::move(it->second));
          it = shared.streams.erase(it);
        } else {
          ++it;
        }
      }
    }
    // What the peer sent before the end still reaches whoever waits on the stream.
    const auto drained_by = Clock::now() + kReadersDrain;
    if (ended)
      for (auto& s : gone) (void)s->wait_reader_done(drained_by);
    for (auto& s : gone) {
      // Whoever waits on the stream hears that it ended, as when the peer finished it: a
      // connection that died says nothing else.
      s->mark_finished();
      (void)s->retire_terminal();
      forget_stream(s, "its connection ended");
    }
    dial_ledger.forget_id(id, "it ended");
    // A row closed for its peer's membership is ended at once and again by its companion.
    if (announce) {
      std::lock_guard told(*announce);
      shared.presence.publish_bare("disconnected", id, hex);
    }
  }

  // Closes and ends the connections (all, or only `only`) whose peer the membership no
  // longer counts; the peers of the ones closed.
  std::vector<std::string> close_removed(const std::shared_ptr<Core>& self,
                                         std::optional<std::uint64_t> only = std::nullopt) {
    auto still = settings.member_check ? settings.member_check() : MemberCheck{};
    if (!still) return {};
    struct Row {
      std::uint64_t id;
      std::string hex;
      ProvenSubnets proven;
      quic::Connection conn;
      std::shared_ptr<std::atomic<bool>> leaving;
    };
    std::vector<Row> rows;
    {
      std::lock_guard g(shared.conns_mu);
      for (auto& [id, row] : shared.conns)
        if (row.connection && !row.leaving->load() && (!only || *only == id))
          rows.push_back({id, row.remote_id_hex, row.proven_subnets, *row.connection, row.leaving});
    }
    std::vector<std::string> closed;
    for (auto& r : rows) {
      if (still(r.hex, r.proven)) continue;
      if (r.leaving->exchange(true)) continue;  // another look is closing it
      auto why = settings.removal_reason ? settings.removal_reason(r.hex, r.proven) : std::string();
      if (why.empty()) why = "no longer a member of a subnet this node holds";
      closed.push_back(r.hex);
      if (answers_pending(r.id)) {
        auto shut = [self, r, why]() mutable {
          const auto until = Clock::now() + kRemovedAnswerGrace;
          while (!self->stopping.load() && self->answers_pending(r.id) && Clock::now() < until)
            if (r.conn.closed(std::min(until, Clock::now() + kAnswerPoll))) break;
          r.conn.close(kNotMemberCode, why);
          self->end_connection(r.id, r.hex);
        };
        if (tasks.spawn("qel-net-shut", std::move(shut))) continue;
      }
      r.conn.close(kNotMemberCode, why);
      end_connection(r.id, r.hex);
    }
    return closed;
  }

  // Whether a request the peer sent whole on the connection still awaits its answer.
  bool answers_pending(std::uint64_t conn_id) {
    std::lock_guard g(shared.streams_mu);
    return std::any_of(shared.streams.begin(), shared.streams.end(), [&](const auto& kv) {
      return kv.second->conn_id() == conn_id && kv.second->awaits_answer();
    });
  }

  // A close from the peer that no longer counts this node a member, with the subnets
  // the connection proved, goes to the `shut_out` hook.
  void note_shut_out(const quic::Connection& conn, const std::string& hex, const ProvenSubnets& proven) {
    auto info = conn.close_info();
    if (!info || info->cause != quic::CloseInfo::Cause::PeerApplication || info->code != kNotMemberCode ||
        info->reason.empty() || !settings.shut_out)
      return;
    settings.shut_out(hex, proven, info->reason);
  }

  std::vector<std::string> reprove_peers(
      const std::shared_ptr<Core>& self,
      const std::function<std::vector<std::string>(const std::vector<std::string>&)>& choose) {
    std::map<std::string, msg::NodeAddress> targets;
    {
      std::lock_guard g(shared.conns_mu);
      for (const auto& [id, row] : shared.conns) {
        if (!row.connection || row.superseded || row.leaving->load() || row.connection->close_info()) continue;
        auto ip = msg::parse_socket_addr(row.remote_addr);
        if (!ip) continue;
        msg::NodeAddress a;
        a.id = row.connection->remote_id();
        a.addrs.push_back(msg::NodeAddress::Ip{*ip});
        targets.emplace(row.remote_id_hex, std::move(a));
      }
    }
    if (choose) {
      std::vector<std::string> peers;
      for (const auto& [hex, addr] : targets) peers.push_back(hex);
      const auto picked = choose(peers);
      std::erase_if(targets, [&](const auto& t) {
        return std::find(picked.begin(), picked.end(), t.first) == picked.end();
      });
    }
    std::vector<std::string> dialled;
    for (auto& [hex, addr] : targets) {
      {
        std::lock_guard g(reproving_mu);
        if (!reproving.insert(hex).second) continue;
      }
      auto body = [self, addr, hex] {
        struct Done {
          Core& core;
          const std::string& hex;
          ~Done() {
            std::lock_guard g(core.reproving_mu);
            core.reproving.erase(hex);
          }
        } done{*self, hex};
        auto deadline = Clock::now() + self->settings.op_bound;
        if (!self->limiter.acquire(deadline, self->stopping)) return;
        Permit permit{&self->limiter};
        StageLabel stage("quic-connect");
        // Best effort: the old connection goes on serving whatever this one finds.
        (void)self->quic_connect(stage, addr, std::make_shared<SetupBound>(self->settings.op_bound, stage),
                                 [] { return true; }, self);
      };
      if (tasks.spawn("qel-net-reprove", std::move(body))) {
        dialled.push_back(hex);
      } else {
        std::lock_guard g(reproving_mu);
        reproving.erase(hex);
      }
    }
    return dialled;
  }

  // ---- admission ----

  void accept_loop(const std::shared_ptr<Core>& self) {
    while (!stopping.load()) {
      // A connection or the endpoint's close ends the wait (stop closes the endpoint),
      // so an idle node sleeps here until one comes.
      auto in = endpoint.accept(Clock::now() + std::chrono::hours(24));
      if (!in) {
        if (in.error().kind == quic::Error::Kind::Closed) return;
        continue;
      }
      auto conn = *in;
      if (conn.alpn() == kPairAlpn) {
        auto route = settings.pair_route;
        if (!route) {
          conn.close(1, "pairing busy");
        } else if (auto s = tasks.spawn("qel-net-pair", [route, conn] { route(conn); }); !s) {
          no_thread(conn, s.error());
          conn.close(1, "pairing busy");
        }
        continue;
      }
      // A member's seat: its key is on a roster here, or it comes from where one was last proven.
      const auto from = conn.remote_addr();
      const bool member = endpoint.member_source(from) || member_key(conn.remote_id_hex());
      auto seat = unproven.take(from.substr(0, from.rfind(':')), member,
                                [conn]() mutable { conn.close(1, "too many connections awaiting proof"); });
      if (!seat) {
        conn.close(1, "too many connections awaiting proof");
        continue;
      }
      auto ctx = proof_snapshot();
      auto own = own_addr();
      auto started = tasks.spawn("qel-net-admit", [self, conn, ctx = std::move(ctx), own = std::move(own), seat = *seat]() mutable {
        self->admit(std::move(conn), ctx, own, self, seat);
      });
      if (!started) {
        unproven.give_back(*seat);
        no_thread(conn, started.error());
        conn.close(0, "no thread for the connection");
      }
    }
  }

  // A connection that no thread could be had for is said, and it alone is closed.
  static void no_thread(const quic::Connection& conn, const std::string& why) {
    proto::oneline::emit("CONN_ENDED:" + conn.remote_id_hex().substr(0, 12) + ": an incoming connection from " +
                         conn.remote_addr() + " — closed locally: no thread for it (" + why +
                         "); the node goes on taking others");
  }

  // The acceptor's proof within the operation bound, then the table.
  void admit(quic::Connection conn, const std::optional<ProofContext>& ctx, const proto::json::JsonValue& own,
             const std::shared_ptr<Core>& self, std::uint64_t seat) {
    std::optional<ProvenSubnets> proven;
    auto held = std::make_shared<PeerHeld>();
    const auto seeds = settings.seed_source ? settings.seed_source() : std::vector<SubnetSeed>{};
    {
      StageLabel stage("quic-connect");
      auto setup = std::make_shared<SetupBound>(settings.op_bound, stage, SetupBound::Side::Acceptor);
      SetupGuard bound(bounds, setup, conn);
      auto watched = watch_catch_up(ctx, held, false);
      if (settings.proofs.acceptor)
        proven = settings.proofs.acceptor(settings.node_key.public_key(), conn, seeds, watched, own, stage,
                                          setup->backstop());
      if (proven) note_epochs(seeds, *proven, *held);
    }
    unproven.give_back(seat);
    if (!proven || conn.close_info() || stopping.load()) {
      // A peer this node removed is told why it is shut out.
      std::string why;
      if (!proven && !conn.close_info() && !stopping.load() && settings.removal_reason)
        why = settings.removal_reason(conn.remote_id_hex(), {});
      if (why.empty())
        conn.close(0, "");
      else
        conn.close(kNotMemberCode, why);
      return;
    }
    register_connection(conn, std::move(*proven), false, self, seeds_mark(seeds), std::move(held));
  }

  // ---- dialing ----

  // Connect, prove, then register when `commit` still allows it.
  // Each stage is bounded by its progress: the handshake by the QUIC layer, the rest by
  // `setup`, which closes the connection once it is past its bound.
  qel::Result<Dialed, DialFailure> quic_connect(StageLabel& stage, const msg::NodeAddress& addr,
                                                const std::shared_ptr<SetupBound>& setup,
                                                const std::function<bool()>& commit,
                                                const std::shared_ptr<Core>& self) {
    const auto deadline = setup->backstop();
    auto past = [&] { return setup->passed().has_value() || Clock::now() >= deadline; };
    stage.set("quic-connect");
    auto ctx = proof_snapshot();
    auto own = own_addr();
    // A handshake that hears the peer goes on past this as long as it moves.
    const auto connect_by = std::min(deadline, Clock::now() + settings.op_bound);
    auto conn = net::connect_peer(endpoint, addr, kMeshAlpn, connect_by);
    if (!conn) {
      if (conn.error().peer_close && conn.error().peer_close->no_common_alpn()) stage.set("alpn");
      // A handshake that heard nothing of the peer for its bound ran late, as a dial past its bound.
      const bool quiet = conn.error().text.find(kHandshakeQuiet) != std::string::npos;
      return std::unexpected(DialFailure{conn.error().display(), quiet || Clock::now() >= connect_by});
    }
    auto seeds = settings.seed_source ? settings.seed_source() : std::vector<SubnetSeed>{};
    std::optional<ProvenSubnets> proven;
    auto held = std::make_shared<PeerHeld>();
    {
      SetupGuard bound(bounds, setup, *conn);
      auto watched = watch_catch_up(ctx, held, true);
      if (settings.proofs.dialer)
        proven = settings.proofs.dialer(settings.node_key.public_key(), *conn, seeds, watched, own, stage, deadline);
      if (proven) note_epochs(seeds, *proven, *held);
    }
    if (!proven || conn->close_info()) {
      std::string text = "seed-proof failed: peer is not a subnet member";
      // Only a peer that proved itself here says why it shut this node out; a close
      // before that (busy, too many proving) is no word on membership.
      if (auto info = conn->close_info(); proven && info && info->cause == quic::CloseInfo::Cause::PeerApplication &&
                                          info->code == kNotMemberCode && !info->reason.empty()) {
        note_shut_out(*conn, conn->remote_id_hex(), *proven);
        text = "seed-proof failed: the peer shut this node out: " + info->reason;
      }
      conn->close(0, "");
      return std::unexpected(DialFailure{text, past()});
    }
    if (!commit()) {
      conn->close(0, "");
      return std::unexpected(DialFailure{bound_message(), true});
    }
    return register_connection(*conn, std::move(*proven), true, self, seeds_mark(seeds), std::move(held));
  }

  void stop() {
    std::call_once(stop_once, [&] {
      stopping.store(true);
      if (meet) meet->stop();
      bounds.wake();
      shared.arrivals.wake_all();
      endpoint.close();
      shared.presence.close_seat();
      std::vector<std::shared_ptr<HeldStream>> all;
      {
        std::lock_guard g(shared.streams_mu);
        for (auto& [id, s] : shared.streams) all.push_back(s);
        shared.streams.clear();
      }
      for (auto& s : all) {
        (void)s->retire_terminal();
        s->remove();
      }
      all.clear();
      (void)tasks.wait_idle(30s);
    });
  }
};

NetHost::NetHost(std::shared_ptr<Core> core) : core_(std::move(core)) {}
NetHost::~NetHost() { stop(); }
void NetHost::stop() { core_->stop(); }

std::string NetHost::own_node_hex() const { return core_->own_hex(); }
proto::json::JsonValue NetHost::own_addr() const { return core_->own_addr(); }
std::uint64_t NetHost::liveness_ms() const {
  return core_->bounds.waiting() ? wall_ms() : core_->liveness.load();
}
std::vector<std::string> NetHost::local_addrs() const { return core_->endpoint.local_addrs(); }
quic::Endpoint NetHost::endpoint() const { return core_->endpoint; }
NetShared& NetHost::shared() { return core_->shared; }
std::size_t NetHost::unproven_now() const { return core_->unproven.held(); }
std::size_t NetHost::dial_permits_free() const { return core_->limiter.free(); }
std::size_t NetHost::tasks_running() const { return core_->tasks.running(); }
std::size_t NetHost::ledger_sizes() const { return core_->dial_ledger.size() + core_->open_ledger.size(); }

qel::Result<Dialed, std::string> NetHost::dial(const msg::NodeAddress& addr) {
  auto core = core_;
  if (core->stopping.load()) return std::unexpected(std::string("net host stopped"));
  if (auto kept = core->standing_connection(addr)) return *kept;
  auto job = std::make_shared<DialJob>();
  job->setup = std::make_shared<SetupBound>(core->settings.op_bound, job->stage);
  // A permit is waited for within the operation bound; the dial then as long as it moves.
  auto permit_by = Clock::now() + core->settings.op_bound;
  auto body = [core, job, addr, permit_by] {
    qel::Result<Dialed, std::string> out = std::unexpected(core->bound_message());
    if (core->limiter.acquire(permit_by, core->stopping)) {
      Permit permit{&core->limiter};
      auto commit = [&] {
        std::lock_guard g(job->mu);
        if (job->cancelled) return false;
        job->committing = true;
        return true;
      };
      auto r = core->quic_connect(job->stage, addr, job->setup, commit, core);
      if (r)
        out = *r;
      else
        out = std::unexpected(r.error().past_bound ? core->dial_past_bound(job->stage.get(), job->setup->passed())
                                                   : r.error().text);
    }
    std::lock_guard g(job->mu);
    job->result = std::move(out);
    job->done = true;
    job->cv.notify_all();
  };
  if (auto s = core->tasks.spawn("qel-net-dial", std::move(body)); !s)
    return std::unexpected("dial thread: " + s.error());
  std::unique_lock lk(job->mu);
  // The dial settles itself once its set-up is past its bound (its connection is closed);
  // the backstop only ends a wait on one that never does.
  job->cv.wait_until(lk, job->setup->backstop(), [&] { return job->done; });
  if (!job->done && !job->committing) {
    job->cancelled = true;
    return std::unexpected(core->dial_past_bound(job->stage.get(), job->setup->passed()));
  }
  // Registration has begun: it finishes without waiting on the peer.
  job->cv.wait(lk, [&] { return job->done; });
  return job->result;
}

void NetHost::submit_dial(const msg::NodeAddress& addr, std::string node_id_hex) {
  auto core = core_;
  if (core->stopping.load()) return;
  auto value = msg::write_node_address(addr);
  auto body = [core, addr, value, hex = std::move(node_id_hex)] {
    // A peer a connection to which stands is reached over it, wherever the book says it
    // was: the pump learns of a connection only as it comes, so a run begun since would
    // dial an address that may no longer lead there, or a second handshake across a link
    // the first one fills.
    if (auto held = core->standing_connection(addr))
      if (core->announce_again(held->conn_id)) return;
    StageLabel stage("quic-connect");
    if (!core->limiter.acquire(Deadline::max(), core->stopping)) return;
    std::optional<std::string> failure;
    {
      Permit permit{&core->limiter};
      auto setup = std::make_shared<SetupBound>(core->settings.op_bound, stage);
      auto r = core->quic_connect(stage, addr, setup, [] { return true; }, core);
      if (!r)
        failure = r.error().past_bound ? core->dial_past_bound(stage.get(), setup->passed(), "submit-dial")
                                       : r.error().text;
    }
    bool has_addr = !value.get().is_null();
    if (!failure) {
      if (has_addr && core->settings.forget_failed_addr) core->settings.forget_failed_addr(value);
      return;
    }
    if (has_addr && core->settings.note_failed_addr) core->settings.note_failed_addr(hex, value);
    core->shared.presence.publish_dial_failed(hex, "stage=" + stage.get() + ": " + *failure, value);
  };
  (void)core->tasks.spawn("qel-net-dial", std::move(body));
}

// ---- streams ----

qel::Result<std::uint64_t, HostError> NetHost::open_stream(std::uint64_t conn_id, StreamLifetime lifetime,
                                                          bool urgent) {
  auto& c = *core_;
  std::string hex;
  std::optional<quic::Connection> conn;
  std::shared_ptr<std::atomic<std::uint64_t>> bytes;
  {
    std::lock_guard g(c.shared.conns_mu);
    auto it = c.shared.conns.find(conn_id);
    if (it == c.shared.conns.end()) return std::unexpected(not_found("no such conn " + std::to_string(conn_id)));
    if (it->second.leaving->load())
      return std::unexpected(other_error("conn " + std::to_string(conn_id) + " is closing: its peer is no longer a member"));
    hex = it->second.remote_id_hex;
    conn = it->second.connection;
    bytes = it->second.held_bytes;
    it->second.stream_at->store(steady_ms());
  }
  if (conn) {
    auto deadline = Clock::now() + c.settings.op_bound;
    // A bulk stream leaves the connection's last streams to messages.
    auto bi = conn->open_bi(deadline, urgent ? quic::Connection::Share::TakeAny : quic::Connection::Share::SpareForOthers);
    if (!bi) {
      // A peer that answers let this node open no stream more; one that does not is unresponsive.
      if (Clock::now() >= deadline)
        return std::unexpected(other_error(answers(*conn) ? no_stream_within("broker QUIC op", c.settings.op_bound)
                                                          : c.bound_message()));
      return std::unexpected(other_error(bi.error().text));
    }
    if (urgent) bi->send.set_urgent();
    return c.register_stream(conn_id, hex, bytes,
                             PipeEnd{std::make_unique<QuicWriter>(std::move(bi->send)),
                                     std::make_unique<QuicReader>(std::move(bi->recv))},
                             true, lifetime, core_);
  }
  auto [twin, opener] = duplex_pipe();
  (void)c.register_stream(conn_id, hex, bytes, std::move(twin), false, StreamLifetime::Durable, core_);
  return c.register_stream(conn_id, hex, bytes, std::move(opener), true, lifetime, core_);
}

qel::Result<void, HostError> NetHost::send_on_stream(std::uint64_t stream_id, std::string_view bytes, bool finish,
                                                     const SendProgress& progress) {
  auto s = core_->find_stream(stream_id);
  if (!s) return std::unexpected(not_found(no_such_stream(stream_id)));
  // A message kept past its connection is answered into nothing: its sender is gone,
  // and taking it in was the whole of serving it.
  if (!s->initiated_locally() && !core_->connected(s->conn_id())) return {};
  return s->send(bytes, finish, core_->settings.op_bound, progress);
}

bool NetHost::retire_stream(std::uint64_t stream_id) {
  auto s = core_->find_stream(stream_id);
  return s && s->retire();
}

bool NetHost::retire_stream_terminal(std::uint64_t stream_id) {
  std::shared_ptr<HeldStream> s;
  {
    std::lock_guard g(core_->shared.streams_mu);
    auto it = core_->shared.streams.find(stream_id);
    if (it == core_->shared.streams.end()) return false;
    s = std::move(it->second);
    core_->shared.streams.erase(it);
  }
  bool first = s->retire_terminal();
  core_->forget_stream(s, "it was retired");
  return first;
}

bool NetHost::reset_unfinished_stream(std::uint64_t stream_id) {
  std::shared_ptr<HeldStream> s;
  {
    std::lock_guard g(core_->shared.streams_mu);
    auto it = core_->shared.streams.find(stream_id);
    if (it == core_->shared.streams.end() || !it->second->initiated_locally() || it->second->finished_here())
      return false;
    s = std::move(it->second);
    core_->shared.streams.erase(it);
  }
  s->reset_both();
  (void)s->retire_terminal();
  core_->forget_stream(s, "it was reset when the client that opened it left before finishing it");
  return true;
}

bool NetHost::holds_stream(std::uint64_t stream_id) { return core_->find_stream(stream_id) != nullptr; }

qel::Result<void, HostError> NetHost::attach_stream_subscriber(std::uint64_t stream_id, SinkPtr sink,
                                                                 std::uint64_t from_seq) {
  auto s = core_->find_stream(stream_id);
  if (!s) return std::unexpected(not_found(no_such_stream(stream_id)));
  return s->attach_subscriber(std::move(sink), from_seq);
}

bool NetHost::release_stream_subscriber(std::uint64_t stream_id, SinkKey key) {
  auto s = core_->find_stream(stream_id);
  return s && s->release_subscriber(key);
}

void NetHost::drop_stream_subscriber_for(std::uint64_t stream_id, SinkKey key) {
  if (auto s = core_->find_stream(stream_id)) s->drop_subscriber_for(key);
}

qel::Result<void, HostError> NetHost::attach_presence_subscriber(SinkPtr sink, std::uint64_t from_seq) {
  return core_->shared.presence.attach(std::move(sink), from_seq);
}

void NetHost::drop_presence_subscriber_for(SinkKey key) { core_->shared.presence.drop_for(key); }

void NetHost::set_stream_taker(TakeStream take) {
  std::lock_guard g(core_->taker_mu);
  core_->taker = std::move(take);
}

std::vector<msg::NetStreamInfo> NetHost::list_streams() {
  std::vector<msg::NetStreamInfo> out;
  std::lock_guard g(core_->shared.streams_mu);
  for (auto& [id, s] : core_->shared.streams)
    if (!s->retired() && !s->initiated_locally() && !s->taken()) out.push_back(s->info());
  return out;
}

std::uint64_t NetHost::wait_stream_arrival(std::uint64_t after, Deadline until) {
  return core_->shared.arrivals.wait_past(after, until, core_->stopping);
}

StreamOpener NetHost::stream_opener(std::uint64_t stream_id) {
  auto s = core_->find_stream(stream_id);
  if (!s || s->retired()) return {};
  return {true, s->opener()};
}

std::optional<std::chrono::nanoseconds> NetHost::stream_conn_quiet(std::uint64_t stream_id) {
  auto s = core_->find_stream(stream_id);
  if (!s || s->retired()) return std::nullopt;
  std::optional<quic::Connection> conn;
  {
    std::lock_guard g(core_->shared.conns_mu);
    if (auto it = core_->shared.conns.find(s->conn_id()); it != core_->shared.conns.end()) conn = it->second.connection;
  }
  if (!conn) return std::nullopt;
  // Any packet counts: stream bytes behind a lost packet are not taken in until it is
  // resent, and that is just when an answer is late.
  return conn->quiet_for();
}

std::pair<std::uint64_t, std::uint64_t> NetHost::stream_counts() {
  std::lock_guard g(core_->shared.streams_mu);
  std::uint64_t seats = 0;
  for (auto& [id, s] : core_->shared.streams) seats += s->seat_taken() ? 1 : 0;
  return {core_->shared.streams.size(), seats};
}

std::uint64_t NetHost::first_record_bytes(std::string_view peer_hex) {
  auto& pool = core_->first_records;
  return peer_hex.empty() ? pool.bytes() : pool.peer_bytes(peer_hex);
}

std::set<std::uint64_t> NetHost::inbound_stream_ids(std::uint64_t conn_id) {
  std::set<std::uint64_t> out;
  std::lock_guard g(core_->shared.streams_mu);
  for (auto& [id, s] : core_->shared.streams)
    if (s->conn_id() == conn_id && !s->initiated_locally()) out.insert(id);
  return out;
}

void NetHost::set_hold_limit(std::uint64_t stream_id, std::uint64_t limit) {
  if (auto s = core_->find_stream(stream_id)) s->set_hold_limit(limit);
}

std::optional<std::pair<std::string, bool>> NetHost::drain_stream(std::uint64_t stream_id) {
  auto s = core_->find_stream(stream_id);
  if (!s) return std::nullopt;
  return s->drain();
}

Dialed NetHost::ensure_loopback_peer() {
  auto& c = *core_;
  auto hex = c.own_hex();
  std::lock_guard g(c.loop_row_mu);
  if (c.loop_conn) return {*c.loop_conn, hex};
  auto id = c.shared.next_conn_id.fetch_add(1);
  {
    std::lock_guard t(c.shared.conns_mu);
    c.shared.conns.emplace(id, ConnRow{hex, std::nullopt, {}});
  }
  c.loop_conn = id;
  return {id, hex};
}

qel::Result<std::pair<std::uint64_t, std::uint64_t>, HostError> NetHost::open_loopback_pair() {
  std::lock_guard g(core_->loop_pair_mu);
  auto row = ensure_loopback_peer();
  auto before = inbound_stream_ids(row.conn_id);
  QEL_TRY(opener, open_stream(row.conn_id, StreamLifetime::Durable));
  for (auto id : inbound_stream_ids(row.conn_id))
    if (!before.contains(id)) return std::pair{opener, id};
  return std::unexpected(other_error("loopback peer row not registered"));
}

// ---- ledgers and rows ----

void NetHost::dial_ledger_record(msg::Minter m, std::uint64_t op_id, std::uint64_t conn_id) {
  // A dial whose connection already ended produced nothing still held.
  {
    std::lock_guard g(core_->shared.conns_mu);
    if (!core_->shared.conns.contains(conn_id)) return;
  }
  core_->dial_ledger.record(m, op_id, conn_id);
}
std::optional<std::uint64_t> NetHost::dial_ledger_get(msg::Minter m, std::uint64_t op_id) {
  return core_->dial_ledger.get(m, op_id);
}
void NetHost::open_ledger_record(msg::Minter m, std::uint64_t op_id, std::uint64_t stream_id) {
  if (!core_->find_stream(stream_id)) return;
  core_->open_ledger.record(m, op_id, stream_id);
}
std::optional<std::uint64_t> NetHost::open_ledger_get(msg::Minter m, std::uint64_t op_id) {
  return core_->open_ledger.get(m, op_id);
}
std::optional<std::string> NetHost::dial_ledger_ended(msg::Minter m, std::uint64_t op_id) {
  return core_->dial_ledger.ended(m, op_id);
}
std::optional<std::string> NetHost::open_ledger_ended(msg::Minter m, std::uint64_t op_id) {
  return core_->open_ledger.ended(m, op_id);
}

std::optional<std::string> NetHost::conn_remote_id(std::uint64_t conn_id) {
  std::lock_guard g(core_->shared.conns_mu);
  auto it = core_->shared.conns.find(conn_id);
  if (it == core_->shared.conns.end()) return std::nullopt;
  return it->second.remote_id_hex;
}

proto::json::JsonValue NetHost::conn_remote_addr(std::uint64_t conn_id) {
  std::optional<quic::Connection> conn;
  {
    std::lock_guard g(core_->shared.conns_mu);
    auto it = core_->shared.conns.find(conn_id);
    if (it == core_->shared.conns.end()) return {};
    conn = it->second.connection;
  }
  if (!conn) return {};
  auto remote = conn->remote_addr();
  if (remote.empty()) return {};
  return addr_json(conn->remote_id(), {remote});
}

std::uint64_t NetHost::conn_count() {
  std::lock_guard g(core_->shared.conns_mu);
  return core_->shared.conns.size();
}

void NetHost::set_proof_context(ProofContext ctx) {
  std::lock_guard g(core_->proof_mu);
  core_->proof_ctx = std::move(ctx);
}

std::vector<std::string> NetHost::close_removed_peers() {
  if (core_->stopping.load()) return {};
  return core_->close_removed(core_);
}

std::vector<std::string> NetHost::reprove_peers(
    const std::function<std::vector<std::string>(const std::vector<std::string>&)>& choose) {
  if (core_->stopping.load()) return {};
  return core_->reprove_peers(core_, choose);
}

std::map<std::string, PeerHeld> NetHost::peers_held() {
  std::map<std::string, PeerHeld> out;
  std::lock_guard g(core_->shared.conns_mu);
  for (const auto& [id, row] : core_->shared.conns) {
    if (!row.connection || !row.held || row.leaving->load() || row.connection->close_info()) continue;
    auto& h = out[row.remote_id_hex];
    for (const auto& [subnet, epoch] : row.held->epochs) h.epochs[subnet] = std::max(h.epochs[subnet], epoch);
    h.marks.insert(row.held->marks.begin(), row.held->marks.end());
  }
  return out;
}

// ---- start ----

qel::Result<std::shared_ptr<NetHost>, std::string> start_net_host(NetHostSettings settings) {
  auto ep = bind_for_mode(settings);
  if (!ep) return std::unexpected("endpoint bind failed: " + ep.error().text);
  auto core = std::make_shared<NetHost::Core>(std::move(settings), std::move(*ep));
  core->shared.ring_cap = ring_chunks_setting();
  core->liveness.store(wall_ms());
  auto host = std::make_shared<NetHost>(core);
  if (auto s = core->tasks.spawn("qel-net-accept", [core] { core->accept_loop(core); }); !s) {
    host->stop();
    return std::unexpected("accept loop: " + s.error());
  }
  if (auto s = core->tasks.spawn("qel-net-tick", [core] {
        core->bounds.run(core->stopping, core->liveness, [&] { return core->close_superseded(); });
      }); !s) {
    host->stop();
    return std::unexpected("liveness ticker: " + s.error());
  }
  auto& cs = core->settings;
  auto meet = pairhost::MeetServer::start({{cs.relay, cs.mode, cs.no_lan_discovery, cs.bind}, core->endpoint, {}});
  if (!meet) {
    host->stop();
    return std::unexpected(meet.error());
  }
  core->meet = std::move(*meet);
  return host;
}

std::vector<std::string> relay_urls(const proto::json::JsonValue& addr) {
  std::vector<std::string> out;
  const auto& v = addr.get();
  if (!v.is_object()) return out;
  auto it = v.find("addrs");
  if (it == v.end() || !it->is_array()) return out;
  for (auto& e : *it)
    if (e.is_object())
      if (auto r = e.find("Relay"); r != e.end() && r->is_string()) out.push_back(r->get<std::string>());
  return out;
}

std::optional<std::string> first_relay_url(const proto::json::JsonValue& addr) {
  auto all = relay_urls(addr);
  if (all.empty()) return std::nullopt;
  return all.front();
}

}  // namespace qel::net::nethost
