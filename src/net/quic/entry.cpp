// The QUIC module's one export: its table.
#include "net/quic/core.hpp"

namespace qel::net::quic::detail {

namespace {

const ModuleHost* g_host = nullptr;

constexpr Module kModule = {
    sizeof(Module),
    endpoint_bind,
    endpoint_id,
    endpoint_local_addrs,
    endpoint_pending_handshakes,
    endpoint_accept,
    endpoint_connect,
    endpoint_remember_addrs,
    endpoint_close,
    conn_remote_id,
    conn_alpn,
    conn_remote_addr,
    conn_stable_id,
    conn_buffered_bytes,
    conn_open_bi,
    conn_accept_bi,
    conn_close,
    conn_closed,
    conn_close_info,
    send_id,
    send_write_all,
    send_finish,
    send_reset,
    send_write_while_taken,
    send_wait_taken,
    recv_id,
    recv_read_chunk,
    recv_read_exact,
    recv_read_to_end,
    recv_stop,
    recv_pace,
    recv_grant,
    conn_quiet_for,
    conn_ping,
    send_sent_whole,
    send_set_urgent,
    conn_pto,
    conn_stream_bytes_in,
    conn_began,
    endpoint_note_member,
    endpoint_member_source,
};

}  // namespace

const ModuleHost& host() { return *g_host; }

}  // namespace qel::net::quic::detail

extern "C" __attribute__((visibility("default"))) const qel::net::quic::detail::Module* qel_quic_module(
    const qel::net::quic::detail::ModuleHost* host) {
  qel::net::quic::detail::g_host = host;
  return &qel::net::quic::detail::kModule;
}
