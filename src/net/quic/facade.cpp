// The handles of quic.hpp, each call through the QUIC module's table (module.hpp).
#include "net/quic/module.hpp"

#include "proto/identity.hpp"

namespace qel::net::quic {

namespace {
const detail::Module& m() { return detail::module(); }
}  // namespace

Result<Endpoint> Endpoint::bind(BindConfig config) { return m().bind(config); }
const NodeId& Endpoint::id() const { return m().endpoint_id(*impl_); }
std::string Endpoint::id_hex() const { return proto::identity::to_hex(id()); }
std::vector<std::string> Endpoint::local_addrs() const { return m().local_addrs(*impl_); }
std::size_t Endpoint::pending_handshakes() const { return m().pending_handshakes(*impl_); }
Result<Connection> Endpoint::accept(Deadline deadline) { return m().accept(*impl_, deadline); }
Result<Connection> Endpoint::connect(const NodeId& id, const std::vector<std::string>& addrs, std::string_view alpn,
                                     Deadline deadline) {
  return m().connect(*impl_, id, addrs, alpn, deadline);
}
void Endpoint::remember_addrs(const NodeId& id, const std::vector<std::string>& addrs) {
  m().remember_addrs(*impl_, id, addrs);
}
void Endpoint::close() { m().close_endpoint(*impl_); }
void Endpoint::note_member(const NodeId& id, const std::string& remote_addr) {
  m().note_member(*impl_, id, remote_addr);
}
bool Endpoint::member_source(const std::string& remote_addr) const { return m().member_source(*impl_, remote_addr); }

const NodeId& Connection::remote_id() const { return m().remote_id(*impl_); }
std::string Connection::remote_id_hex() const { return proto::identity::to_hex(remote_id()); }
const std::string& Connection::alpn() const { return m().alpn(*impl_); }
std::string Connection::remote_addr() const { return m().remote_addr(*impl_); }
std::uint64_t Connection::stable_id() const { return m().stable_id(*impl_); }
std::size_t Connection::buffered_bytes() const { return m().buffered_bytes(*impl_); }
Result<BiStream> Connection::open_bi(Deadline deadline, Share share) {
  return m().open_bi(*impl_, deadline, share == Share::SpareForOthers);
}
Result<BiStream> Connection::accept_bi(Deadline deadline) { return m().accept_bi(*impl_, deadline); }
void Connection::close(std::uint64_t code, std::string_view reason) { m().close(*impl_, code, reason); }
std::optional<CloseInfo> Connection::closed(Deadline deadline) const { return m().closed(*impl_, deadline); }
std::optional<CloseInfo> Connection::close_info() const { return m().close_info(*impl_); }
std::chrono::nanoseconds Connection::quiet_for() const { return m().quiet_for(*impl_); }
std::chrono::nanoseconds Connection::pto() const { return m().pto(*impl_); }
bool Connection::ping(Deadline deadline) { return m().ping(*impl_, deadline); }
std::uint64_t Connection::stream_bytes_in() const { return m().stream_bytes_in(*impl_); }
Clock::time_point Connection::began() const { return m().began(*impl_); }

std::uint64_t SendStream::id() const { return m().send_id(*impl_); }
Result<void> SendStream::write_all(std::span<const std::uint8_t> bytes, Deadline deadline) {
  return m().write_all(*impl_, bytes, deadline);
}
Result<void> SendStream::write_all(std::string_view bytes, Deadline deadline) {
  return write_all(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), deadline);
}
Result<void> SendStream::finish() { return m().finish(*impl_); }
void SendStream::reset(std::uint64_t code) { m().reset(*impl_, code); }
Result<void> SendStream::write_while_taken(std::string_view bytes, std::chrono::nanoseconds stall,
                                           const std::function<void()>& taken) {
  return m().write_while_taken(*impl_, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                               stall, taken);
}
Result<std::uint64_t> SendStream::wait_taken(std::uint64_t at_most, std::chrono::nanoseconds stall,
                                             const std::function<void()>& taken) {
  return m().wait_taken(*impl_, at_most, stall, taken);
}

bool SendStream::sent_whole() const { return m().sent_whole(*impl_); }
void SendStream::set_urgent() { m().set_urgent(*impl_); }

std::uint64_t RecvStream::id() const { return m().recv_id(*impl_); }
Result<std::optional<Bytes>> RecvStream::read_chunk(std::size_t max, Deadline deadline) {
  return m().read_chunk(*impl_, max, deadline);
}
Result<void> RecvStream::read_exact(std::span<std::uint8_t> out, Deadline deadline) {
  return m().read_exact(*impl_, out, deadline);
}
Result<Bytes> RecvStream::read_to_end(std::size_t limit, Deadline deadline) {
  return m().read_to_end(*impl_, limit, deadline);
}
void RecvStream::stop(std::uint64_t code) { m().stop(*impl_, code); }
void RecvStream::pace() { m().pace(*impl_); }
void RecvStream::grant(std::uint64_t n) { m().grant(*impl_, n); }

}  // namespace qel::net::quic
