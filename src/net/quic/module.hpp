// The QUIC module's one entry (libqel_quic.so: the only code that calls ngtcp2 and
// GnuTLS) and the table of functions it returns. The handles of quic.hpp call through
// the table (facade.cpp), so a command that never binds an endpoint never maps the
// TLS stack. The executable opens the module on first use; tests and benches link its
// objects instead (linked.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "net/quic/quic.hpp"

namespace qel::net::quic::detail {

// What the module takes from the executable that opens it.
struct ModuleHost {
  // The per-user runtime directory (discovery lives under it); none when there is none.
  std::optional<std::string> (*runtime_dir)();
};

struct Module {
  std::uint32_t size;  // sizeof(Module) of the build that made the module

  Result<Endpoint> (*bind)(const BindConfig& config);
  const NodeId& (*endpoint_id)(const Endpoint::Impl& ep);
  std::vector<std::string> (*local_addrs)(const Endpoint::Impl& ep);
  std::size_t (*pending_handshakes)(const Endpoint::Impl& ep);
  Result<Connection> (*accept)(Endpoint::Impl& ep, Deadline deadline);
  Result<Connection> (*connect)(Endpoint::Impl& ep, const NodeId& id, const std::vector<std::string>& addrs,
                                std::string_view alpn, Deadline deadline);
  void (*remember_addrs)(Endpoint::Impl& ep, const NodeId& id, const std::vector<std::string>& addrs);
  void (*close_endpoint)(Endpoint::Impl& ep);

  const NodeId& (*remote_id)(const Connection::Impl& c);
  const std::string& (*alpn)(const Connection::Impl& c);
  std::string (*remote_addr)(const Connection::Impl& c);
  std::uint64_t (*stable_id)(const Connection::Impl& c);
  std::size_t (*buffered_bytes)(const Connection::Impl& c);
  Result<BiStream> (*open_bi)(Connection::Impl& c, Deadline deadline, bool sparing);
  Result<BiStream> (*accept_bi)(Connection::Impl& c, Deadline deadline);
  void (*close)(Connection::Impl& c, std::uint64_t code, std::string_view reason);
  std::optional<CloseInfo> (*closed)(const Connection::Impl& c, Deadline deadline);
  std::optional<CloseInfo> (*close_info)(const Connection::Impl& c);

  std::uint64_t (*send_id)(const SendStream::Impl& s);
  Result<void> (*write_all)(SendStream::Impl& s, std::span<const std::uint8_t> bytes, Deadline deadline);
  Result<void> (*finish)(SendStream::Impl& s);
  void (*reset)(SendStream::Impl& s, std::uint64_t code);
  Result<void> (*write_while_taken)(SendStream::Impl& s, std::span<const std::uint8_t> bytes,
                                    std::chrono::nanoseconds stall, const std::function<void()>& taken);
  Result<std::uint64_t> (*wait_taken)(SendStream::Impl& s, std::uint64_t at_most, std::chrono::nanoseconds stall,
                                      const std::function<void()>& taken);

  std::uint64_t (*recv_id)(const RecvStream::Impl& s);
  Result<std::optional<Bytes>> (*read_chunk)(RecvStream::Impl& s, std::size_t max, Deadline deadline);
  Result<void> (*read_exact)(RecvStream::Impl& s, std::span<std::uint8_t> out, Deadline deadline);
  Result<Bytes> (*read_to_end)(RecvStream::Impl& s, std::size_t limit, Deadline deadline);
  void (*stop)(RecvStream::Impl& s, std::uint64_t code);
  void (*pace)(RecvStream::Impl& s);
  void (*grant)(RecvStream::Impl& s, std::uint64_t n);

  std::chrono::nanoseconds (*quiet_for)(const Connection::Impl& c);
  bool (*ping)(Connection::Impl& c, Deadline deadline);
  bool (*sent_whole)(const SendStream::Impl& s);
  void (*set_urgent)(SendStream::Impl& s);
  std::chrono::nanoseconds (*pto)(const Connection::Impl& c);
  std::uint64_t (*stream_bytes_in)(const Connection::Impl& c);
  Clock::time_point (*began)(const Connection::Impl& c);
  void (*note_member)(Endpoint::Impl& ep, const NodeId& id, const std::string& remote_addr);
  bool (*member_source)(const Endpoint::Impl& ep, const std::string& remote_addr);
};

// The table (never null) of the module the facade calls: the linked one or the loaded
// one. Where the module cannot be had, the first call says why on standard error
// ("QUIC_MODULE_FAIL: ...") and ends the process.
const Module& module();

// The module's functions, each behind one entry of the table.
Result<Endpoint> endpoint_bind(const BindConfig& config);
const NodeId& endpoint_id(const Endpoint::Impl& impl);
std::vector<std::string> endpoint_local_addrs(const Endpoint::Impl& impl);
std::size_t endpoint_pending_handshakes(const Endpoint::Impl& impl);
Result<Connection> endpoint_accept(Endpoint::Impl& impl, Deadline deadline);
Result<Connection> endpoint_connect(Endpoint::Impl& impl, const NodeId& id, const std::vector<std::string>& addrs,
                                    std::string_view alpn, Deadline deadline);
void endpoint_remember_addrs(Endpoint::Impl& impl, const NodeId& id, const std::vector<std::string>& addrs);
void endpoint_close(Endpoint::Impl& impl);
void endpoint_note_member(Endpoint::Impl& impl, const NodeId& id, const std::string& remote_addr);
bool endpoint_member_source(const Endpoint::Impl& impl, const std::string& remote_addr);
std::uint64_t conn_stream_bytes_in(const Connection::Impl& impl);
Clock::time_point conn_began(const Connection::Impl& impl);
const NodeId& conn_remote_id(const Connection::Impl& impl);
const std::string& conn_alpn(const Connection::Impl& impl);
std::string conn_remote_addr(const Connection::Impl& impl);
std::uint64_t conn_stable_id(const Connection::Impl& impl);
std::size_t conn_buffered_bytes(const Connection::Impl& impl);
Result<BiStream> conn_open_bi(Connection::Impl& impl, Deadline deadline, bool sparing);
Result<BiStream> conn_accept_bi(Connection::Impl& impl, Deadline deadline);
void conn_close(Connection::Impl& impl, std::uint64_t code, std::string_view reason);
std::optional<CloseInfo> conn_closed(const Connection::Impl& impl, Deadline deadline);
std::optional<CloseInfo> conn_close_info(const Connection::Impl& impl);
std::uint64_t send_id(const SendStream::Impl& impl);
Result<void> send_write_all(SendStream::Impl& impl, std::span<const std::uint8_t> bytes, Deadline deadline);
Result<void> send_finish(SendStream::Impl& impl);
void send_reset(SendStream::Impl& impl, std::uint64_t code);
Result<void> send_write_while_taken(SendStream::Impl& impl, std::span<const std::uint8_t> bytes,
                                    std::chrono::nanoseconds stall, const std::function<void()>& taken);
Result<std::uint64_t> send_wait_taken(SendStream::Impl& impl, std::uint64_t at_most, std::chrono::nanoseconds stall,
                                      const std::function<void()>& taken);
bool send_sent_whole(const SendStream::Impl& impl);
void send_set_urgent(SendStream::Impl& impl);
std::uint64_t recv_id(const RecvStream::Impl& impl);
Result<std::optional<Bytes>> recv_read_chunk(RecvStream::Impl& impl, std::size_t max, Deadline deadline);
Result<void> recv_read_exact(RecvStream::Impl& impl, std::span<std::uint8_t> out, Deadline deadline);
Result<Bytes> recv_read_to_end(RecvStream::Impl& impl, std::size_t limit, Deadline deadline);
void recv_stop(RecvStream::Impl& impl, std::uint64_t code);
void recv_pace(RecvStream::Impl& impl);
void recv_grant(RecvStream::Impl& impl, std::uint64_t n);
std::chrono::nanoseconds conn_quiet_for(const Connection::Impl& impl);
std::chrono::nanoseconds conn_pto(const Connection::Impl& impl);
bool conn_ping(Connection::Impl& impl, Deadline deadline);

// The host the module was handed (set by its entry before any other call).
const ModuleHost& host();

}  // namespace qel::net::quic::detail

// The module's one exported function: its table, for the host it is opened by.
extern "C" const qel::net::quic::detail::Module* qel_quic_module(const qel::net::quic::detail::ModuleHost* host);
