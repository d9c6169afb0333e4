#include "client/shell/tunnel_client.hpp"

#include "client/ipc.hpp"
#include "platform/result.hpp"
#include "wire/codec/codec_util.hpp"

namespace qel::client::tunnelhub {

using namespace wire::msg;

qel::Result<platform::LocalStream, platform::IoError> dial_tunnel_socket(std::string_view pipe) {
  return ipc::dial_local_server(pipe);
}

namespace {

template <class Reply, class Req>
qel::Result<Reply, platform::IoError> ask(std::string_view pipe, const Req& req) {
  auto env = ipc::ask(pipe, wire::envelope_of(req));
  if (!env) return std::unexpected(env.error());
  auto rec = wire::read_msg<Reply>(env->payload);
  if (!rec) return std::unexpected(platform::io_error(platform::IoKind::InvalidData, rec.error().text()));
  return std::move(*rec);
}

// The sends of one caller reach the stream in the order they were made.
template <class Req>
qel::Result<void, platform::IoError> tell(std::string_view pipe, const Req& req) {
  return ipc::tell(pipe, wire::envelope_of(req));
}

}  // namespace

qel::Result<StreamPair, std::string> tunnel_ensure(std::string_view pipe, std::string owner, std::string shell_id,
                                                     std::string token) {
  auto r = ask<TunnelEnsured>(pipe, TunnelEnsureReq{std::move(owner), std::move(shell_id), std::move(token)});
  if (!r) return std::unexpected(r.error().text);
  if (r->streams) return *r->streams;
  if (r->error) return std::unexpected(*r->error);
  return std::unexpected(std::string(tunnel_ensure_empty_reply));
}

qel::Result<std::optional<std::uint64_t>, platform::IoError> tunnel_resolve(std::string_view pipe,
                                                                              std::string owner,
                                                                              std::string shell_id, TunnelEnd end,
                                                                              std::string token) {
  auto r = ask<TunnelResult>(pipe, TunnelResolveReq{std::move(owner), std::move(shell_id), end, std::move(token)});
  if (!r) return std::unexpected(r.error());
  return r->stream_id;
}

qel::Result<void, platform::IoError> tunnel_send(std::string_view pipe, std::uint64_t stream_id,
                                                   std::string_view bytes, bool finish) {
  return tell(pipe, TunnelSendReq{stream_id, wire::B64::of(bytes), finish});
}

qel::Result<Received, platform::IoError> tunnel_recv(std::string_view pipe, std::uint64_t stream_id) {
  auto r = ask<TunnelRecvResult>(pipe, TunnelRecvReq{stream_id});
  if (!r) return std::unexpected(r.error());
  auto bytes = r->data_b64.decode();
  if (!bytes) return std::unexpected(platform::io_error(platform::IoKind::InvalidData, bytes.error()));
  return Received{std::move(*bytes), r->finished};
}

qel::Result<void, platform::IoError> tunnel_clear(std::string_view pipe, std::string owner, std::string shell_id) {
  return tell(pipe, TunnelClearReq{std::move(owner), std::move(shell_id)});
}

}  // namespace qel::client::tunnelhub
