#include "client/digesthub/digest_hub.hpp"

#include <poll.h>

#include <chrono>

#include "client/digesthub/digest_builder.hpp"
#include "client/ipc.hpp"
#include "platform/fs/dir_watch.hpp"
#include "platform/threads.hpp"
#include "proto/oneline.hpp"
#include "store/perch/perch.hpp"
#include "wire/codec/codec_util.hpp"
#include "wire/local/envelope.hpp"

namespace qel::client::digesthub {

using wire::msg::DigestReq;

namespace {

// How often a subscription with nothing to push looks whether its client has gone,
// and rebuilds a digest its adapter's extractor makes.
constexpr auto kHangupCheck = std::chrono::seconds(1);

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
    if (skips == said) return;
    for (const auto& line : skips) proto::oneline::emit(line);
    said = std::move(skips);
  }
};

bool write_kind(const platform::LocalStream& conn, std::string_view kind, proto::json::JsonValue payload) {
  return static_cast<bool>(ipc::write_envelope(conn, wire::Envelope::make(std::string(kind), std::move(payload))));
}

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
    if (u->version > from_version && !write_kind(conn, DigestUpdate::kind, wire::write_msg(*u))) return false;
  return true;
}

// Nothing tells the hub that an endpoint's digest changed, so a subscription watches
// what the digest is built from: the perch entries it reads, which wake the rebuild
// when they change, and an extractor's harness logs, rebuilt on every look. The
// rebuild publishes, which pushes the change to every subscriber of the endpoint.
void subscribe(const platform::LocalStream& conn, DigestHub& hub, const DigestReq& req, std::stop_token stop) {
  auto [tx, rx] = platform::chan::unbounded<DigestUpdate>();
  auto queued = std::make_shared<platform::chan::Wake>(platform::chan::Wake::Pollable{});
  rx.set_wake(queued);
  platform::fs::DirWatch watch(store::perch::endpoint_dir(req.id),
                               std::vector<std::string>(kPerchSources.begin(), kPerchSources.end()), kHangupCheck);
  // Built once the watch is set, so that no change falls between the two.
  FollowBuilds builds{hub, req, {}};
  builds.rebuild();
  std::vector<Turn> turns;
  std::uint64_t version = 0;
  {
    std::lock_guard g(hub.mu);
    auto& e = hub.entries[req.id];
    e.subscribers.push_back(std::move(tx));
    turns = e.turns;
    version = e.version;
  }
  if (version >= req.from_version &&
      !write_kind(conn, DigestUpdate::kind, wire::write_msg(DigestUpdate{version, 0, std::move(turns)})))
    return;
  bool harness = built_by_extractor(req.id);
  while (!stop.stop_requested()) {
    const bool woke = watch.wait(stop, std::chrono::steady_clock::now() + kHangupCheck, queued->fd());
    if (stop.stop_requested() || client_gone(conn)) return;
    const bool pushed = queued->take();
    if (!push_queued(conn, rx, req.from_version)) return;
    if (pushed) continue;  // a perch change the wake hid stays queued in the watch
    if (woke) harness = built_by_extractor(req.id);
    if (woke || harness) builds.rebuild();
  }
}

}  // namespace

std::pair<std::vector<Turn>, std::uint64_t> publish(DigestHub& hub, const std::string& id, std::vector<Turn> turns) {
  std::lock_guard g(hub.mu);
  auto& e = hub.entries[id];
  if (turns == e.turns) return {e.turns, e.version};
  std::size_t from = 0;
  const std::size_t common = std::min(turns.size(), e.turns.size());
  while (from < common && turns[from] == e.turns[from]) ++from;
  ++e.version;
  e.turns = std::move(turns);
  DigestUpdate u{e.version, from, std::vector<Turn>(e.turns.begin() + static_cast<std::ptrdiff_t>(from), e.turns.end())};
  std::erase_if(e.subscribers, [&](platform::chan::Sender<DigestUpdate>& s) { return s.try_send_value(u) == platform::chan::SendResult::Closed; });
  return {e.turns, e.version};
}

void serve_connection(platform::LocalStream conn, DigestHub& hub, std::stop_token stop) {
  if (!ipc::expect_hello(conn, wire::Role::Brain)) return;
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
    auto [turns, version] = build_and_publish(hub, *req);
    if (!snapshot) continue;
    DigestResult res;
    if (version != 0 || !turns.empty()) res.digest = wire::msg::Digest{std::move(turns)};
    res.version = version;
    if (!write_kind(conn, DigestResult::kind, wire::write_msg(res))) return;
  }
}

IoError run_server(std::string_view pipe_name, std::shared_ptr<DigestHub> hub, std::stop_token stop) {
  auto listener = ipc::bind_local_listener(pipe_name);
  if (!listener) return listener.error();
  return platform::threads::serve_each(*listener, stop, "", [hub](platform::LocalStream conn, std::stop_token st) {
    serve_connection(std::move(conn), *hub, st);
  });
}

qel::Result<platform::LocalStream, IoError> dial(std::string_view pipe_name) {
  return ipc::dial_local_server(pipe_name);
}

qel::Result<DigestResult, IoError> fetch_digest(std::string_view pipe_name, std::string_view id,
                                                const DigestOverride& over) {
  auto reply = ipc::ask(pipe_name, wire::envelope_of(DigestReq{std::string(id), 0, over}));
  if (!reply) return std::unexpected(reply.error());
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
