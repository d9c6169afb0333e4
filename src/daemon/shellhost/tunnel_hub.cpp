#include "daemon/shellhost/tunnel_hub.hpp"


#include <thread>

#include "client/ipc.hpp"
#include "platform/result.hpp"
#include "wire/codec/codec_util.hpp"
#include "crypto/random.hpp"
#include "platform/threads.hpp"

namespace qel::daemon::tunnelhub {

using namespace wire::msg;

// ---- in-process loopback streams ----

qel::Result<std::pair<std::uint64_t, std::uint64_t>, std::string> LocalLoopbackStreams::open_loopback_pair() {
  std::lock_guard g(mu_);
  auto a = next_++, b = next_++;
  ends_[a].peer = b;
  ends_[b].peer = a;
  return std::pair{a, b};
}

void LocalLoopbackStreams::set_stream_ring_limit(std::uint64_t stream, std::size_t chunks) {
  std::lock_guard g(mu_);
  auto it = ends_.find(stream);
  if (it != ends_.end()) it->second.limit = chunks == 0 ? 4096 : chunks;
}

qel::Result<void, std::string> LocalLoopbackStreams::send_on_stream(std::uint64_t stream, std::string_view bytes,
                                                                      bool finish) {
  std::unique_lock g(mu_);
  auto it = ends_.find(stream);
  if (it == ends_.end()) return std::unexpected("no such stream " + std::to_string(stream));
  if (it->second.finished) return std::unexpected("stream " + std::to_string(stream) + " already finished");
  auto peer_id = it->second.peer;
  if (!bytes.empty()) {
    auto room = [&] {
      auto p = ends_.find(peer_id);
      return p == ends_.end() || p->second.chunks.size() < p->second.limit;
    };
    if (!cv_.wait_for(g, send_bound_, room))
      return std::unexpected("stream " + std::to_string(stream) + ": the reader left its ring full");
    auto p = ends_.find(peer_id);
    if (p == ends_.end()) return std::unexpected("no such stream " + std::to_string(peer_id));
    p->second.chunks.emplace_back(bytes);
  }
  if (finish) {
    ends_[stream].finished = true;
    auto p = ends_.find(peer_id);
    if (p != ends_.end()) p->second.peer_finished = true;
  }
  return {};
}

std::optional<std::pair<std::string, bool>> LocalLoopbackStreams::drain_stream(std::uint64_t stream) {
  std::lock_guard g(mu_);
  auto it = ends_.find(stream);
  if (it == ends_.end()) return std::nullopt;
  std::string out;
  for (auto& c : it->second.chunks) out += c;
  it->second.chunks.clear();
  cv_.notify_all();
  return std::pair{std::move(out), it->second.peer_finished};
}

void LocalLoopbackStreams::close_stream(std::uint64_t stream) {
  {
    std::lock_guard g(mu_);
    ends_.erase(stream);
  }
  cv_.notify_all();  // a sender waiting for room in it finds no stream
}

// ---- the hub ----

namespace {

std::string key_of(std::string_view owner, std::string_view shell_id) {
  return std::string(owner) + "/" + std::string(shell_id);
}

}  // namespace

std::optional<TunnelEntry> register_tunnel(TunnelHub& hub, std::string_view owner, std::string_view shell_id,
                                           std::string token, std::uint64_t owner_stream, std::uint64_t shell_stream) {
  std::lock_guard g(hub.mu);
  TunnelEntry entry{std::move(token), owner_stream, shell_stream};
  auto [it, fresh] = hub.entries.try_emplace(key_of(owner, shell_id), entry);
  if (fresh) return std::nullopt;
  return std::exchange(it->second, std::move(entry));
}

std::optional<std::uint64_t> lookup_tunnel_end(TunnelHub& hub, std::string_view owner, std::string_view shell_id,
                                               TunnelEnd end, std::string_view token) {
  std::lock_guard g(hub.mu);
  auto it = hub.entries.find(key_of(owner, shell_id));
  if (it == hub.entries.end() || !crypto::random::secret_equal(it->second.token, token)) return std::nullopt;
  return end == TunnelEnd::Owner ? it->second.owner_stream : it->second.shell_stream;
}

std::optional<TunnelEntry> forget_tunnel(TunnelHub& hub, std::string_view owner, std::string_view shell_id) {
  std::lock_guard g(hub.mu);
  auto it = hub.entries.find(key_of(owner, shell_id));
  if (it == hub.entries.end()) return std::nullopt;
  auto gone = std::move(it->second);
  hub.entries.erase(it);
  return gone;
}

namespace {

// A tunnel the hub no longer keeps can be reached by nobody: its streams go, and the
// bytes buffered in them with them.
void close_tunnel(TunnelNet* net, const std::optional<TunnelEntry>& gone) {
  if (!net || !gone) return;
  net->close_stream(gone->owner_stream);
  net->close_stream(gone->shell_stream);
}

}  // namespace

void serve_tunnel_socket(platform::LocalStream stream, TunnelHub& hub, TunnelNet* net) {
  if (!client::ipc::expect_hello(stream, wire::Role::Brain)) return;
  for (;;) {
    auto env = client::ipc::read_envelope(stream);
    if (!env) return;
    if (wire::is<TunnelEnsureReq>(*env)) {
      auto req = wire::read_msg<TunnelEnsureReq>(env->payload);
      if (!req) return;
      TunnelEnsured res;
      if (!net) {
        res.error = "net disabled";
      } else if (auto pair = net->open_loopback_pair(); !pair) {
        res.error = pair.error();
      } else {
        auto [a, b] = *pair;
        net->set_stream_ring_limit(a, kTunnelRingChunks);
        net->set_stream_ring_limit(b, kTunnelRingChunks);
        close_tunnel(net, register_tunnel(hub, req->owner, req->shell_id, req->token, a, b));
        res.streams = StreamPair{a, b};
      }
      if (!client::ipc::write_envelope(stream, wire::envelope_of(res))) return;
    } else if (wire::is<TunnelResolveReq>(*env)) {
      auto req = wire::read_msg<TunnelResolveReq>(env->payload);
      if (!req) return;
      TunnelResult res{lookup_tunnel_end(hub, req->owner, req->shell_id, req->end, req->token)};
      if (!client::ipc::write_envelope(stream, wire::envelope_of(res))) return;
    } else if (wire::is<TunnelSendReq>(*env)) {
      auto req = wire::read_msg<TunnelSendReq>(env->payload);
      if (!req) return;
      auto bytes = req->data_b64.decode();
      if (!bytes) return;
      if (net) (void)net->send_on_stream(req->stream_id, *bytes, req->finish);
    } else if (wire::is<TunnelRecvReq>(*env)) {
      auto req = wire::read_msg<TunnelRecvReq>(env->payload);
      if (!req) return;
      TunnelRecvResult res;
      if (net)
        if (auto d = net->drain_stream(req->stream_id)) {
          res.data_b64 = wire::B64::of(d->first);
          res.finished = d->second;
        }
      if (!client::ipc::write_envelope(stream, wire::envelope_of(res))) return;
    } else if (wire::is<TunnelClearReq>(*env)) {
      auto req = wire::read_msg<TunnelClearReq>(env->payload);
      if (!req) return;
      close_tunnel(net, forget_tunnel(hub, req->owner, req->shell_id));
    }
    // Any other kind is ignored and the connection goes on.
  }
}

void accept_loop(platform::LocalListener& listener, std::shared_ptr<TunnelHub> hub, std::shared_ptr<TunnelNet> net,
                 std::stop_token stop) {
  // A send waiting on a full ring waits out its bound before its connection is joined.
  (void)platform::threads::serve_each(
      listener, stop, "", [hub = std::move(hub), net = std::move(net)](platform::LocalStream stream, std::stop_token) {
        serve_tunnel_socket(std::move(stream), *hub, net.get());
      });
}

void accept_tunnel_clients(std::string pipe_name, std::shared_ptr<TunnelHub> hub, std::shared_ptr<TunnelNet> net,
                           std::stop_token stop) {
  auto l = client::ipc::bind_local_listener(pipe_name);
  if (!l) return;
  accept_loop(*l, std::move(hub), std::move(net), stop);
}

}  // namespace qel::daemon::tunnelhub
