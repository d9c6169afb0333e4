#include "client/digesthub/digest_hub.hpp"

#include <poll.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "client/digesthub/digest_builder.hpp"
#include "client/ipc.hpp"
#include "platform/fs/dir_watch.hpp"
#include "platform/memory.hpp"
#include "platform/threads.hpp"
#include "proto/json_build.hpp"
#include "proto/oneline.hpp"
#include "store/perch/perch.hpp"
#include "wire/codec/codec_util.hpp"
#include "wire/local/envelope.hpp"
#include "wire/local/msg_session.hpp"

namespace qel::client::digesthub {

using wire::msg::DigestReq;

namespace {

// How often a subscription rebuilds a digest its adapter's extractor makes (nothing
// tells it of a change there), and looks again where its perch cannot be watched.
constexpr auto kHarnessLook = std::chrono::seconds(1);

std::pair<std::vector<Turn>, std::uint64_t> build_and_publish(DigestHub& hub, const DigestReq& req,
                                                              std::vector<std::string>* skips = nullptr) {
  auto digest = build_digest(req.id, req.over, skips);
  return publish(hub, req.id, std::move(digest.turns));
}

// A follow's rebuilds, which come on every change: the lines of dropped records are
// written when they differ from the last the follow wrote, not again on each rebuild.
struct FollowBuilds {
  DigestHub& hub;
  const DigestReq& req;
  std::vector<std::string> said;
  void rebuild() {
    std::vector<std::string> skips;
    (void)build_and_publish(hub, req, &skips);
    platform::give_back_free_memory();
    if (skips == said) return;
    for (const auto& line : skips) proto::oneline::emit(line);
    said = std::move(skips);
  }
};

bool write_kind(const platform::LocalStream& conn, std::string_view kind, proto::json::JsonValue payload) {
  return static_cast<bool>(write_whole(conn, kind, std::move(payload)));
}

// `text` with `inner` where `hole` first stands; none when it stands nowhere.
std::optional<std::string> splice(std::string_view text, std::string_view hole, std::string_view inner) {
  const auto at = text.find(hole);
  if (at == std::string_view::npos) return std::nullopt;
  std::string out;
  out.reserve(text.size() - hole.size() + inner.size());
  out.append(text.substr(0, at)).append(inner).append(text.substr(at + hole.size()));
  return out;
}

// The JSON text of a record that carries `turns`, written turn by turn into the record
// as written with none: the same text as the record's whole tree gives, without that
// tree, which for a digest of many small entries is several times the text.
template <class Rec>
std::string with_turns(const Rec& empty, const std::vector<Turn>& turns) {
  std::string list = "\"turns\":[";
  for (std::size_t i = 0; i < turns.size(); ++i) {
    if (i > 0) list += ',';
    list += proto::json::to_compact(wire::write_msg(turns[i]));
  }
  list += ']';
  const std::string shell = proto::json::to_compact(wire::write_msg(empty));
  if (auto whole = splice(shell, "\"turns\":[]", list)) return std::move(*whole);
  return shell;  // not reached: every such record writes its turns
}

bool write_turns(const platform::LocalStream& conn, const DigestUpdate& u) {
  DigestUpdate empty{u.version, u.from, {}};
  return static_cast<bool>(write_whole_text(conn, DigestUpdate::kind, with_turns(empty, u.turns)));
}

// Raw bytes of a piece: its base64 stays well under the frame with the envelope around it.
constexpr std::size_t kPiece = 8u * 1024u * 1024u;

IoError unreadable(std::string text) { return platform::io_error(platform::IoKind::InvalidData, std::move(text)); }

// The client sends nothing after its subscribe request, so a readable socket means it
// hung up (or broke the protocol); either ends the subscription.
bool client_gone(const platform::LocalStream& conn) {
  pollfd p{conn.fd(), POLLIN, 0};
  return ::poll(&p, 1, 0) != 0;
}

// Pushes what is queued for the subscriber; false once a write fails.
bool push_queued(const platform::LocalStream& conn, platform::chan::Receiver<DigestUpdate>& rx,
                 std::uint64_t from_version) {
  while (auto u = rx.try_recv())
    if (u->version > from_version && !write_turns(conn, *u)) return false;
  return true;
}

// A subscription's place in its endpoint's list, taken as it registers and given back
// as it ends, whether or not the digest changed meanwhile: an entry it made for an id
// that never had a turn goes with it.
class Listing {
 public:
  Listing(DigestHub& hub, const std::string& id) : hub_(hub), id_(id) {}
  Listing(const Listing&) = delete;
  Listing& operator=(const Listing&) = delete;
  // Registers `tx` and gives the entry's turns and version as they are now.
  std::pair<std::vector<Turn>, std::uint64_t> add(platform::chan::Sender<DigestUpdate> tx) {
    std::lock_guard g(hub_.mu);
    auto& e = hub_.entries[id_];
    number_ = hub_.next_subscriber++;
    e.subscribers.push_back(Subscriber{number_, std::move(tx)});
    return {e.turns, e.version};
  }
  ~Listing() {
    if (number_ == 0) return;
    platform::chan::Sender<DigestUpdate> gone;  // let go outside the lock
    std::lock_guard g(hub_.mu);
    auto it = hub_.entries.find(id_);
    if (it == hub_.entries.end()) return;
    auto& subs = it->second.subscribers;
    for (auto s = subs.begin(); s != subs.end(); ++s)
      if (s->id == number_) {
        gone = std::move(s->tx);
        subs.erase(s);
        break;
      }
    if (subs.empty() && it->second.version == 0 && it->second.turns.empty()) hub_.entries.erase(it);
  }

 private:
  DigestHub& hub_;
  std::string id_;
  std::uint64_t number_ = 0;
};

// Nothing tells the hub that an endpoint's digest changed, so a subscription watches
// what the digest is built from: the perch entries it reads, which wake the rebuild
// when they change, and an extractor's harness logs, rebuilt on every look. The
// rebuild publishes, which pushes the change to every subscriber of the endpoint.
//
// The wait also wakes on the client's hang-up, so that a subscription ends with its
// connection and gives back its queue, wake, watch and thread at once.
void subscribe(const platform::LocalStream& conn, DigestHub& hub, const DigestReq& req, std::stop_token stop) {
  auto [tx, rx] = platform::chan::unbounded<DigestUpdate>();
  auto queued = std::make_shared<platform::chan::Wake>(platform::chan::Wake::Pollable{});
  rx.set_wake(queued);
  platform::fs::DirWatch watch(store::perch::endpoint_dir(req.id),
                               std::vector<std::string>(kPerchSources.begin(), kPerchSources.end()), kHarnessLook);
  // Built once the watch is set, so that no change falls between the two.
  FollowBuilds builds{hub, req, {}};
  builds.rebuild();
  Listing listing(hub, req.id);
  auto [turns, version] = listing.add(std::move(tx));
  if (version >= req.from_version && !write_turns(conn, DigestUpdate{version, 0, std::move(turns)})) return;
  bool harness = built_by_extractor(req.id);
  const int wakers[] = {queued->fd(), conn.fd()};
  while (!stop.stop_requested()) {
    const bool woke = watch.wait(stop, std::chrono::steady_clock::now() + kHarnessLook, wakers);
    if (stop.stop_requested() || client_gone(conn)) return;
    const bool pushed = queued->take();
    if (!push_queued(conn, rx, req.from_version)) return;
    if (pushed) continue;  // a perch change the wake hid stays queued in the watch
    if (woke) harness = built_by_extractor(req.id);
    if (woke || harness) builds.rebuild();
  }
}

// Builds the digest asked for and, for a snapshot, writes it; false once a write fails.
// What the build and the reply took is let go here, before the next request is read.
bool answer(const platform::LocalStream& conn, DigestHub& hub, const DigestReq& req, bool snapshot) {
  auto [turns, version] = build_and_publish(hub, req);
  if (!snapshot) return true;
  DigestResult res;
  res.version = version;
  if (version == 0 && turns.empty()) return write_kind(conn, DigestResult::kind, wire::write_msg(res));
  res.digest = wire::msg::Digest{};
  std::string text = with_turns(res, turns);
  turns = {};
  return static_cast<bool>(write_whole_text(conn, DigestResult::kind, std::move(text)));
}

}  // namespace

std::pair<std::vector<Turn>, std::uint64_t> publish(DigestHub& hub, const std::string& id, std::vector<Turn> turns) {
  std::lock_guard g(hub.mu);
  // An id that never had a turn gets no entry of its own: there is nothing to keep.
  if (turns.empty() && !hub.entries.contains(id)) return {{}, 0};
  auto& e = hub.entries[id];
  if (turns == e.turns) return {e.turns, e.version};
  std::size_t from = 0;
  const std::size_t common = std::min(turns.size(), e.turns.size());
  while (from < common && turns[from] == e.turns[from]) ++from;
  ++e.version;
  e.turns = std::move(turns);
  DigestUpdate u{e.version, from, std::vector<Turn>(e.turns.begin() + static_cast<std::ptrdiff_t>(from), e.turns.end())};
  std::erase_if(e.subscribers, [&](Subscriber& s) { return s.tx.try_send_value(u) == platform::chan::SendResult::Closed; });
  return {e.turns, e.version};
}

void serve_connection(platform::LocalStream conn, DigestHub& hub, std::stop_token stop) {
  if (!ipc::expect_hello(conn, wire::Role::Brain)) return;
  // A digest's build and its reply take several times its size for a moment: what
  // they freed goes back to the system as each ends, and with the connection.
  struct GiveBack {
    ~GiveBack() { platform::give_back_free_memory(); }
  } at_end;
  for (;;) {
    auto env = ipc::read_envelope(conn);
    if (!env) return;
    const bool snapshot = env->kind == wire::msg::DigestReq::kind;
    const bool reproject = env->kind == wire::msg::DigestReprojectReq::kind;
    const bool follow = env->kind == wire::msg::DigestSubscribeReq::kind;
    if (!snapshot && !reproject && !follow) continue;
    auto req = wire::read_msg<DigestReq>(env->payload);
    if (!req) return;
    if (follow) return subscribe(conn, hub, *req, stop);
    if (!answer(conn, hub, *req, snapshot)) return;
    platform::give_back_free_memory();
  }
}

IoError run_server(std::string_view pipe_name, std::shared_ptr<DigestHub> hub, std::stop_token stop) {
  auto listener = ipc::bind_local_listener(pipe_name);
  if (!listener) return listener.error();
  return platform::threads::serve_each(*listener, stop, "", [hub](platform::LocalStream conn, std::stop_token st) {
    serve_connection(std::move(conn), *hub, st);
  });
}

qel::Result<void, IoError> write_whole(const platform::LocalStream& conn, std::string_view kind,
                                       proto::json::JsonValue payload, std::size_t bound) {
  std::string text = proto::json::to_compact(payload);
  payload = {};
  return write_whole_text(conn, kind, std::move(text), bound);
}

qel::Result<void, IoError> write_whole_text(const platform::LocalStream& conn, std::string_view kind,
                                            std::string text, std::size_t bound) {
  if (text.size() < ipc::max_frame) {
    // The envelope as written with no payload, the payload's text put in its place.
    const std::string shell = wire::write_envelope(wire::Envelope::make(std::string(kind)));
    auto body = splice(shell, "\"payload\":null", "\"payload\":" + text);
    if (!body) {
      auto v = proto::json::parse_value(text);
      if (!v) return std::unexpected(unreadable("unwritable digest: " + v.error().text()));
      body = wire::write_envelope(wire::Envelope::make(std::string(kind), std::move(*v)));
    }
    if (body->size() <= ipc::max_frame) return ipc::write_frame(conn, *body);
  }
  if (text.size() > bound) {
    const std::string why = "the digest is " + std::to_string(text.size()) + " bytes, past the " +
                            std::to_string(bound) + " bytes the digest pipe carries";
    if (auto w = ipc::write_envelope(conn, wire::msg::error_event(why)); !w) return w;
    return std::unexpected(platform::io_error(platform::IoKind::InvalidInput, why));
  }
  for (std::size_t at = 0; at < text.size(); at += kPiece) {
    auto piece = proto::json::make_object();
    proto::json::set(piece, "kind", proto::json::make_string(std::string(kind)));
    proto::json::set(piece, "data_b64",
                     proto::json::make_string(wire::base64_encode(std::string_view(text).substr(at, kPiece))));
    proto::json::set(piece, "last", proto::json::make_bool(at + kPiece >= text.size()));
    if (auto w = ipc::write_envelope(conn, wire::Envelope::make(std::string(part_kind), std::move(piece))); !w)
      return w;
  }
  return {};
}

qel::Result<wire::Envelope, IoError> read_whole(const platform::LocalStream& conn, std::size_t bound) {
  auto env = ipc::read_envelope(conn);
  if (!env || env->kind != part_kind) return env;
  std::string kind;
  std::string text;
  for (;;) {
    const auto& p = env->payload.get();
    if (!p.is_object() || !p.contains("kind") || !p["kind"].is_string() || !p.contains("data_b64") ||
        !p["data_b64"].is_string() || !p.contains("last") || !p["last"].is_boolean())
      return std::unexpected(unreadable("unreadable digest piece"));
    if (text.empty() && kind.empty()) kind = p["kind"].get<std::string>();
    if (p["kind"].get<std::string>() != kind) return std::unexpected(unreadable("digest pieces of two kinds"));
    auto bytes = wire::base64_decode(p["data_b64"].get<std::string>());
    if (!bytes) return std::unexpected(unreadable("unreadable digest piece: " + bytes.error()));
    if (text.size() + bytes->size() > bound)
      return std::unexpected(unreadable("the digest passes the " + std::to_string(bound) +
                                        " bytes the digest pipe carries"));
    text += *bytes;
    if (p["last"].get<bool>()) break;
    env = ipc::read_envelope(conn);
    if (!env) return env;
    if (env->kind != part_kind)
      return std::unexpected(unreadable("digest cut off: a " + env->kind + " frame among its pieces"));
  }
  auto v = proto::json::parse_value(text);
  if (!v) return std::unexpected(unreadable("unreadable digest: " + v.error().text()));
  return wire::Envelope::make(std::move(kind), std::move(*v));
}

std::optional<std::string> refused_in_words(const wire::Envelope& env) {
  if (env.kind != wire::msg::ErrorEvent::kind) return std::nullopt;
  auto e = wire::read_msg<wire::msg::ErrorEvent>(env.payload);
  if (!e) return "the digest pipe answered an unreadable error";
  return std::move(e->message);
}

qel::Result<platform::LocalStream, IoError> dial(std::string_view pipe_name) {
  return ipc::dial_local_server(pipe_name);
}

qel::Result<DigestResult, IoError> fetch_digest(std::string_view pipe_name, std::string_view id,
                                                const DigestOverride& over) {
  auto conn = dial(pipe_name);
  if (!conn) return std::unexpected(conn.error());
  if (auto w = ipc::write_envelope(*conn, wire::envelope_of(DigestReq{std::string(id), 0, over})); !w)
    return std::unexpected(w.error());
  auto reply = read_whole(*conn);
  if (!reply) return std::unexpected(reply.error());
  if (auto said = refused_in_words(*reply)) return std::unexpected(unreadable(*said));
  auto res = wire::read_msg<DigestResult>(reply->payload);
  if (!res) return std::unexpected(platform::io_error(platform::IoKind::InvalidData, res.error().text()));
  return std::move(*res);
}

qel::Result<void, IoError> notify_reproject(std::string_view pipe_name, std::string_view id) {
  auto conn = dial(pipe_name);
  if (!conn) return std::unexpected(conn.error());
  wire::msg::DigestReprojectReq req;
  req.id = std::string(id);
  return ipc::write_envelope(*conn, wire::envelope_of(req));
}

}  // namespace qel::client::digesthub
