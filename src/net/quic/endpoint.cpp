// A QUIC endpoint: its UDP sockets, the connection-id map that routes datagrams,
// accepting and dialling, and the caller-facing Endpoint handle.
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <future>

#include <gnutls/crypto.h>

#include "net/quic/core.hpp"

namespace qel::net::quic::detail {

EndpointCore::EndpointCore() : strand(asio::make_strand(io())) {
  wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  rearm = std::make_unique<asio::steady_timer>(strand);
}

EndpointCore::~EndpointCore() {
  if (cred) gnutls_certificate_free_credentials(cred);
  if (wake_fd >= 0) ::close(wake_fd);
}

void EndpointCore::run_sync(const std::function<void()>& fn) {
  if (strand.running_in_this_thread()) {
    fn();  // the running handler holds the mutex
    return;
  }
  std::promise<void> done;
  asio::post(strand, [&] {
    {
      std::lock_guard lk(mu);
      fn();
      wake();
    }
    done.set_value();
  });
  done.get_future().wait();
}

void EndpointCore::wake() {
  bool any = !touched.empty() || touched_ep;
  auto list = std::move(touched);
  touched.clear();
  for (auto& c : list) c->wake();
  if (touched_ep) {
    touched_ep = false;
    cv.notify_all();
  }
  if (any && poller != std::this_thread::get_id()) poke_poller();
}

void EndpointCore::poke_poller() {
  if (!polling || wake_fd < 0) return;
  std::uint64_t one = 1;
  (void)!::write(wake_fd, &one, sizeof one);
}

bool EndpointCore::wait_for(std::unique_lock<std::mutex>& lk, std::condition_variable& wait_cv, Deadline deadline,
                            const std::function<bool()>& pred) {
  if (pred()) return true;
  if (polling || closed || wake_fd < 0) return wait_cv.wait_until(lk, deadline, pred);
  polling = true;
  poller = std::this_thread::get_id();
  std::vector<pollfd> fds;
  while (!pred() && !closed) {
    auto now = Clock::now();
    if (now >= deadline) break;
    fds.clear();
    for (auto& s : socks) fds.push_back({s.s && s.s->is_open() ? s.s->native_handle() : -1, POLLIN, 0});
    fds.push_back({wake_fd, POLLIN, 0});
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now).count();
    timespec ts{static_cast<time_t>(left / 1'000'000'000), static_cast<long>(left % 1'000'000'000)};
    lk.unlock();
    int n = ::ppoll(fds.data(), fds.size(), &ts, nullptr);
    lk.lock();
    if (n <= 0 || closed) continue;
    if (fds.back().revents & POLLIN) {
      std::uint64_t v;
      (void)!::read(wake_fd, &v, sizeof v);
    }
    for (std::size_t i = 0; i + 1 < fds.size() && !closed; ++i)
      if (fds[i].revents & POLLIN) read_batch(i);
    flush_batch();
    wake();
  }
  polling = false;
  poller = {};
  // Another waiter may sleep on its condition variable: with no caller polling again
  // within a millisecond, the workers watch the sockets once more.
  if (!rearm_pending && !closed) {
    rearm_pending = true;
    rearm->expires_after(std::chrono::milliseconds(1));
    rearm->async_wait(asio::bind_executor(strand, [self = shared_from_this()](const asio::error_code&) {
      std::lock_guard lk(self->mu);
      self->rearm_pending = false;
      if (self->polling) return;
      for (std::size_t i = 0; i < self->socks.size(); ++i) self->start_receive(i);
      self->wake();
    }));
  }
  return pred();
}

void EndpointCore::flush_batch() {
  auto list = std::move(to_flush);
  to_flush.clear();
  for (auto& c : list) {
    c->needs_flush = false;
    c->flush();
  }
}

void EndpointCore::add_cid(ConnCore* c, const std::uint8_t* data, std::size_t len) {
  std::string key(reinterpret_cast<const char*>(data), len);
  cids[key] = c->shared_from_this();
  c->cid_keys.push_back(std::move(key));
}

void EndpointCore::remove_cid(const std::uint8_t* data, std::size_t len) {
  cids.erase(std::string(reinterpret_cast<const char*>(data), len));
}

void EndpointCore::forget(ConnCore* c) {
  for (auto& k : c->cid_keys) {
    auto it = cids.find(k);
    if (it != cids.end() && it->second.get() == c) cids.erase(it);
  }
  c->cid_keys.clear();
  std::erase_if(accept_q, [c](const auto& p) { return p.get() == c; });
  std::erase_if(conns, [c](const auto& p) { return p.get() == c; });
}

void EndpointCore::start_receive(std::size_t i) {
  if (closed || socks[i].armed) return;
  socks[i].armed = true;
  socks[i].s->async_wait(asio::ip::udp::socket::wait_read,
                         asio::bind_executor(strand, [self = shared_from_this(), i](const asio::error_code& ec) {
                           std::lock_guard lk(self->mu);
                           self->socks[i].armed = false;
                           if (ec) return;
                           // A waiting caller reads it; it arms the socket again when it stops.
                           if (self->polling) return;
                           self->on_readable(i);
                           self->wake();
                         }));
}

void EndpointCore::on_readable(std::size_t i) {
  read_batch(i);
  start_receive(i);
}

void EndpointCore::read_batch(std::size_t i) {
  if (closed) return;
  int fd = socks[i].s->native_handle();
  std::uint8_t buf[65536];
  for (int n = 0; n < 64; ++n) {
    SockAddr remote;
    iovec iov{buf, sizeof buf};
    alignas(cmsghdr) char ctrl[256];
    msghdr msg{};
    msg.msg_name = &remote.ss;
    msg.msg_namelen = sizeof remote.ss;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = ctrl;
    msg.msg_controllen = sizeof ctrl;
    ssize_t got = ::recvmsg(fd, &msg, MSG_DONTWAIT);
    if (got < 0) break;
    remote.len = msg.msg_namelen;
    SockAddr local = socks[i].bound;
    // On an unspecified bind the packet's own destination is the path's local side.
    for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm)) {
      if (cm->cmsg_level == IPPROTO_IP && cm->cmsg_type == IP_PKTINFO && !local.v6()) {
        in_pktinfo pk;
        std::memcpy(&pk, CMSG_DATA(cm), sizeof pk);
        reinterpret_cast<sockaddr_in*>(&local.ss)->sin_addr = pk.ipi_addr;
      } else if (cm->cmsg_level == IPPROTO_IPV6 && cm->cmsg_type == IPV6_PKTINFO && local.v6()) {
        in6_pktinfo pk;
        std::memcpy(&pk, CMSG_DATA(cm), sizeof pk);
        reinterpret_cast<sockaddr_in6*>(&local.ss)->sin6_addr = pk.ipi6_addr;
      }
    }
    on_datagram(i, local, remote, buf, static_cast<std::size_t>(got));
    if (closed) return;
    if (n % 16 == 15) wake_then_flush();
  }
  wake_then_flush();
}

// The readers of what came in are woken before the acks go out: they get the CPU
// while this thread sends, instead of waiting for the send to be done first.
void EndpointCore::wake_then_flush() {
  wake();
  flush_batch();
}

void EndpointCore::send_to(std::size_t i, const SockAddr& local, const SockAddr& remote, const std::uint8_t* data,
                           std::size_t len) {
  if (i >= socks.size() || !socks[i].s || !socks[i].s->is_open()) return;
  iovec iov{const_cast<std::uint8_t*>(data), len};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr*>(remote.sa());
  msg.msg_namelen = remote.len;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(in6_pktinfo))] = {};
  if (socks[i].bound.unspecified()) {
    // Answer from the address the peer reached us on.
    msg.msg_control = ctrl;
    if (local.v6()) {
      msg.msg_controllen = CMSG_SPACE(sizeof(in6_pktinfo));
      cmsghdr* cm = CMSG_FIRSTHDR(&msg);
      cm->cmsg_level = IPPROTO_IPV6;
      cm->cmsg_type = IPV6_PKTINFO;
      cm->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
      in6_pktinfo pk{};
      pk.ipi6_addr = reinterpret_cast<const sockaddr_in6*>(&local.ss)->sin6_addr;
      std::memcpy(CMSG_DATA(cm), &pk, sizeof pk);
    } else {
      msg.msg_controllen = CMSG_SPACE(sizeof(in_pktinfo));
      cmsghdr* cm = CMSG_FIRSTHDR(&msg);
      cm->cmsg_level = IPPROTO_IP;
      cm->cmsg_type = IP_PKTINFO;
      cm->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
      in_pktinfo pk{};
      pk.ipi_spec_dst = reinterpret_cast<const sockaddr_in*>(&local.ss)->sin_addr;
      std::memcpy(CMSG_DATA(cm), &pk, sizeof pk);
    }
  }
  // A full socket buffer drops the datagram; QUIC's loss recovery sends it again.
  (void)::sendmsg(socks[i].s->native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
}

void EndpointCore::on_datagram(std::size_t i, const SockAddr& local, const SockAddr& remote, const std::uint8_t* data,
                               std::size_t len) {
  ngtcp2_version_cid vc;
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, kScidLen);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    // Only for a datagram the size of a client's first flight: no amplification.
    if (len < 1200) return;
    std::uint8_t buf[256];
    std::uint32_t sv[] = {NGTCP2_PROTO_VER_V1};
    std::uint8_t r = 0;
    random_bytes(&r, 1);
    auto n = ngtcp2_pkt_write_version_negotiation(buf, sizeof buf, r, vc.scid, vc.scidlen, vc.dcid, vc.dcidlen, sv, 1);
    if (n > 0) send_to(i, local, remote, buf, static_cast<std::size_t>(n));
    return;
  }
  if (rv != 0) return;
  auto it = cids.find(std::string(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen));
  if (it != cids.end()) {
    auto c = it->second;
    c->sock = i;
    c->on_packet(local, remote, data, len);
    return;
  }
  if (data[0] & 0x80) {
    accept_new(i, local, remote, data, len);
    return;
  }
  // A short-header packet under an id we never gave out may be the peer's stateless
  // reset (it carries no id of ours): the connections with that peer check its token.
  bool was_reset = false;
  for (const auto& c : std::vector<std::shared_ptr<ConnCore>>(conns.begin(), conns.end()))
    if (c->remote == remote && (c->state == ConnCore::State::Open || c->state == ConnCore::State::Handshaking)) {
      c->on_packet(local, remote, data, len);
      if (c->state == ConnCore::State::Draining || c->state == ConnCore::State::Gone) was_reset = true;
    }
  if (was_reset) return;
  // Else it is for a connection we no longer know: tell the peer with a stateless reset,
  // always smaller than what came in so two endpoints cannot loop.
  if (len < 41 || vc.dcidlen != kScidLen) return;
  ngtcp2_cid cid;
  ngtcp2_cid_init(&cid, vc.dcid, vc.dcidlen);
  std::uint8_t token[NGTCP2_STATELESS_RESET_TOKENLEN];
  if (ngtcp2_crypto_generate_stateless_reset_token(token, reset_secret, sizeof reset_secret, &cid) != 0) return;
  std::size_t randlen = std::min<std::size_t>(len - 1 - NGTCP2_STATELESS_RESET_TOKENLEN - 1, 64);
  std::uint8_t rnd[64];
  random_bytes(rnd, randlen);
  std::uint8_t buf[128];
  auto n = ngtcp2_pkt_write_stateless_reset(buf, sizeof buf, token, rnd, randlen);
  if (n > 0) send_to(i, local, remote, buf, static_cast<std::size_t>(n));
}

namespace {

// How long a Retry token is good for: one round trip is all a caller needs.
constexpr ngtcp2_duration kRetryTokenLife = 10 * NGTCP2_SECONDS;
// Admission counts as over once nobody was held back for this long.

// The key Retry tokens are sealed with, new at every start of the process.
const std::uint8_t* retry_secret() {
  static const auto secret = [] {
    std::array<std::uint8_t, 32> k{};
    random_bytes(k.data(), k.size());
    return k;
  }();
  return secret.data();
}
constexpr std::size_t kRetrySecretLen = 32;

// A proven caller by its address, without the port; an IPv6 caller by its /64, which
// one host commonly holds whole.
std::string source_of(const SockAddr& a) {
  if (a.v6()) {
    const auto* b = reinterpret_cast<const sockaddr_in6*>(&a.ss)->sin6_addr.s6_addr;
    static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(b, kMapped, sizeof kMapped) == 0) return std::string(reinterpret_cast<const char*>(b + 12), 4);
    return std::string(reinterpret_cast<const char*>(b), 8) + "/64";
  }
  const auto& in = reinterpret_cast<const sockaddr_in*>(&a.ss)->sin_addr;
  return std::string(reinterpret_cast<const char*>(&in), 4);
}

// One whole line on standard error, the node's log.
void log_line(const std::string& text) {
  auto line = text + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace

void EndpointCore::handshake_over(ConnCore& c) {
  if (c.counted_pending) {
    c.counted_pending = false;
    --pending_handshakes;
  }
  if (c.stranger) {
    c.stranger = false;
    --stranger_pending;
    auto it = stranger_sources.find(source_of(c.remote));
    if (it != stranger_sources.end() && --it->second == 0) stranger_sources.erase(it);
  }
  if (!c.proven_source.empty()) {
    auto it = proven_pending.find(c.proven_source);
    if (it != proven_pending.end() && --it->second == 0) proven_pending.erase(it);
    c.proven_source.clear();
  }
}

bool EndpointCore::member_source(const SockAddr& remote) const { return member_sources.contains(source_of(remote)); }

bool EndpointCore::make_way_for_member() {
  std::shared_ptr<ConnCore> oldest;
  for (const auto& c : conns)
    if (c->stranger && c->state == ConnCore::State::Handshaking && (!oldest || c->begun_at < oldest->begun_at))
      oldest = c;
  if (!oldest) return false;
  oldest->failure = Error{Error::Kind::Refused, "gave way to a member's handshake"};
  oldest->close_info = CloseInfo{CloseInfo::Cause::HandshakeFailed, 0, "", oldest->failure->text};
  oldest->finish_gone();
  note_admission(HeldBack::GaveWay);
  return true;
}

EndpointCore::Share EndpointCore::strangers_now() const {
  Share out{stranger_pending, stranger_sources.size(), 0};
  for (const auto& [src, n] : stranger_sources) out.most_from_one = std::max(out.most_from_one, n);
  return out;
}

std::string EndpointCore::share_text(const Share& s) {
  return std::to_string(s.held) + " of them strangers' from " + std::to_string(s.addresses) +
         (s.addresses == 1 ? " address" : " addresses") + " (at most " + std::to_string(s.most_from_one) +
         " from one)";
}

void EndpointCore::send_refusal(std::size_t i, const SockAddr& local, const SockAddr& remote, const ngtcp2_pkt_hd& hd,
                                std::uint64_t code, std::string_view why) {
  std::uint8_t buf[kMaxPacket];
  auto n = ngtcp2_crypto_write_connection_close(buf, sizeof buf, hd.version, &hd.scid, &hd.dcid, code,
                                                reinterpret_cast<const std::uint8_t*>(why.data()), why.size());
  if (n > 0) send_to(i, local, remote, buf, static_cast<std::size_t>(n));
}

void EndpointCore::send_retry(std::size_t i, const SockAddr& local, const SockAddr& remote, const ngtcp2_pkt_hd& hd) {
  ngtcp2_cid scid;
  scid.datalen = kScidLen;
  random_bytes(scid.data, kScidLen);
  std::uint8_t token[NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN];
  auto tn = ngtcp2_crypto_generate_retry_token(token, retry_secret(), kRetrySecretLen, hd.version, remote.sa(),
                                               remote.len, &scid, &hd.dcid, now_ts());
  if (tn < 0) return;
  // Smaller than the Initial it answers (ngtcp2_accept wants 1200 bytes), so no use
  // for amplification.
  std::uint8_t buf[256];
  auto n = ngtcp2_crypto_write_retry(buf, sizeof buf, hd.version, &hd.scid, &scid, &hd.dcid, token,
                                     static_cast<std::size_t>(tn));
  if (n > 0) send_to(i, local, remote, buf, static_cast<std::size_t>(n));
}

void EndpointCore::note_admission(HeldBack how) {
  auto now = now_ts();
  admission_last = now;
  ++(how == HeldBack::Retry ? retries_sent : how == HeldBack::Refused ? refused : gave_way);
  if (auto share = strangers_now(); !admission_on || share.held > strangers_peak.held) strangers_peak = share;
  if (admission_on) return;
  admission_on = true;
  admission_since = now;
  const char* what = how == HeldBack::Retry     ? "new callers must prove their address"
                     : how == HeldBack::Refused ? "new callers are refused"
                                                : "the oldest stranger's gives way to each member's";
  log_line("QUIC_ADMISSION_ON: " + (socks.empty() ? std::string() : socks.front().bound.text() + " ") + "with " +
           std::to_string(pending_handshakes) + " handshakes in progress, " + share_text(strangers_now()) + "; " + what);
  if (!admission_timer) admission_timer = std::make_unique<asio::steady_timer>(strand);
  check_admission();
}

void EndpointCore::check_admission() {
  if (!admission_on || closed) return;
  auto now = now_ts();
  if (now - admission_last >= admission_quiet) {
    admission_on = false;
    log_line("QUIC_ADMISSION_OFF: " + (socks.empty() ? std::string() : socks.front().bound.text() + " ") + "after " +
             std::to_string((admission_last - admission_since) / NGTCP2_SECONDS) + "s; " +
             std::to_string(retries_sent) + " retries sent, " + std::to_string(refused) + " refused, " +
             std::to_string(gave_way) + " strangers' handshakes gave way to members'; strangers held at most " +
             std::to_string(strangers_peak.held) + " at once, from " + std::to_string(strangers_peak.addresses) +
             (strangers_peak.addresses == 1 ? " address" : " addresses") + " (at most " +
             std::to_string(strangers_peak.most_from_one) + " from one)");
    retries_sent = refused = gave_way = 0;
    return;
  }
  admission_timer->expires_after(std::chrono::seconds(1));
  admission_timer->async_wait(asio::bind_executor(strand, [self = shared_from_this()](const asio::error_code& ec) {
    if (ec) return;
    std::lock_guard lk(self->mu);
    self->check_admission();
  }));
}

void EndpointCore::accept_new(std::size_t i, const SockAddr& local, const SockAddr& remote, const std::uint8_t* data,
                              std::size_t len) {
  ngtcp2_pkt_hd hd;
  if (closed || ngtcp2_accept(&hd, data, len) != 0) return;
  // A token of ours proves the caller is at its address: it answered our Retry.
  std::optional<ngtcp2_cid> odcid;
  if (hd.type == NGTCP2_PKT_INITIAL && hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
    ngtcp2_cid o;
    if (ngtcp2_crypto_verify_retry_token(&o, hd.token.base, hd.token.len, retry_secret(), kRetrySecretLen,
                                         hd.version, remote.sa(), remote.len, &hd.dcid, kRetryTokenLife,
                                         now_ts()) != 0) {
      // Stale or not ours: said at once, so a real caller starts over instead of waiting.
      send_refusal(i, local, remote, hd, NGTCP2_INVALID_TOKEN, "invalid retry token");
      return;
    }
    odcid = o;
  }
  std::string source;
  if (!odcid && pending_handshakes >= retry_above) {
    // Stateless: nothing is kept until the caller comes back with the token.
    if (hd.type == NGTCP2_PKT_INITIAL) send_retry(i, local, remote, hd);
    note_admission(HeldBack::Retry);
    return;
  }
  // Only an address that answered a Retry is counted as the caller's, and only a
  // member's that did takes a stranger's seat: others may be forged.
  const bool member = member_source(remote);
  if (odcid) source = source_of(remote);
  auto per_source = odcid && !member ? proven_pending.find(source) : proven_pending.end();
  const bool seats_full = pending_handshakes >= max_pending_handshakes;
  const bool refuse = member ? seats_full && !(odcid && make_way_for_member())
                             : seats_full || stranger_pending >= max_stranger_handshakes ||
                                   (per_source != proven_pending.end() && per_source->second >= max_per_source);
  if (refuse) {
    // Refused without keeping any state for it.
    send_refusal(i, local, remote, hd, NGTCP2_CONNECTION_REFUSED, "too many handshakes in progress");
    note_admission(HeldBack::Refused);
    return;
  }
  auto c = new_conn(shared_from_this(), true, remote);
  c->sock = i;
  c->local = local;
  ngtcp2_cid scid;
  scid.datalen = kScidLen;
  random_bytes(scid.data, kScidLen);
  ngtcp2_settings settings;
  make_settings(settings, *this, c->loopback);
  ngtcp2_transport_params params;
  make_params(params);
  if (odcid) {
    params.original_dcid = *odcid;
    params.retry_scid = hd.dcid;
    params.retry_scid_present = 1;
    settings.token = hd.token;
  } else {
    params.original_dcid = hd.dcid;
  }
  params.stateless_reset_token_present = 1;
  if (ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, reset_secret, sizeof reset_secret,
                                                   &scid) != 0)
    return;
  auto cb = make_callbacks(true);
  ngtcp2_path path{{const_cast<sockaddr*>(local.sa()), local.len}, {const_cast<sockaddr*>(remote.sa()), remote.len},
                   nullptr};
  if (ngtcp2_conn_server_new(&c->conn, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params, nullptr,
                             c.get()) != 0)
    return;
  if (make_session(*c) != 0) return;
  ngtcp2_conn_set_keep_alive_timeout(c->conn, static_cast<ngtcp2_duration>(std::chrono::nanoseconds(kKeepAlive).count()));
  add_cid(c.get(), hd.dcid.data, hd.dcid.datalen);
  add_cid(c.get(), scid.data, scid.datalen);
  conns.insert(c);
  ++pending_handshakes;
  c->counted_pending = true;
  if (!member) {
    c->stranger = true;
    ++stranger_pending;
    ++stranger_sources[source_of(remote)];
    if (odcid) {
      ++proven_pending[source];
      c->proven_source = std::move(source);
    }
  }
  c->on_packet(local, remote, data, len);
}

// The local address the system routes to `remote` from, for a socket bound to the
// unspecified address: a connected UDP socket picks the route and sends nothing.
static std::optional<SockAddr> route_source(const SockAddr& remote, std::uint16_t port) {
  int fd = ::socket(remote.ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  SockAddr out;
  out.len = sizeof out.ss;
  bool ok = ::connect(fd, remote.sa(), remote.len) == 0 && ::getsockname(fd, out.sa(), &out.len) == 0;
  ::close(fd);
  if (!ok) return std::nullopt;
  if (out.v6()) {
    reinterpret_cast<sockaddr_in6*>(&out.ss)->sin6_port = htons(port);
  } else {
    reinterpret_cast<sockaddr_in*>(&out.ss)->sin_port = htons(port);
  }
  return out;
}

void EndpointCore::note_addr(const NodeId& id, const std::string& addr) {
  // A node that restarts on a new port is found at the address it came from last; the
  // list stays short however often a peer behind a translator changes port.
  constexpr std::size_t kKept = 8;
  auto& known = addr_cache[id];
  std::erase(known, addr);
  known.insert(known.begin(), addr);
  if (known.size() > kKept) known.resize(kKept);
}

namespace {
// The host of "1.2.3.4:5" or "[::1]:5": its port aside, a restarted peer is on the same path.
std::string path_key(const SockAddr& a) {
  auto text = a.text();
  return text.substr(0, text.rfind(':'));
}
}  // namespace

void EndpointCore::note_path_pto(const SockAddr& remote, ngtcp2_duration pto) {
  auto key = path_key(remote);
  if (!path_ptos.contains(key) && path_ptos.size() >= kPathsKept) path_ptos.erase(path_ptos.begin());
  path_ptos[key] = pto;
}

ngtcp2_duration EndpointCore::path_pto(const SockAddr& remote) const {
  auto it = path_ptos.find(path_key(remote));
  return it == path_ptos.end() ? 0 : it->second;
}

std::shared_ptr<ConnCore> EndpointCore::dial(const NodeId& peer, const SockAddr& remote, const std::string& alpn) {
  if (closed) return nullptr;
  std::optional<std::size_t> pick;
  for (std::size_t i = 0; i < socks.size(); ++i) {
    if (socks[i].bound.v6() == remote.v6()) {
      pick = i;
      break;
    }
  }
  if (!pick) return nullptr;
  SockAddr local = socks[*pick].bound;
  if (local.unspecified()) {
    auto src = route_source(remote, local.port());
    if (!src) return nullptr;
    local = *src;
  }
  auto c = new_conn(shared_from_this(), false, remote);
  c->sock = *pick;
  c->local = local;
  c->expected = peer;
  c->offered_alpn = alpn;
  ngtcp2_cid dcid, scid;
  dcid.datalen = 18;
  random_bytes(dcid.data, dcid.datalen);
  scid.datalen = kScidLen;
  random_bytes(scid.data, kScidLen);
  ngtcp2_settings settings;
  make_settings(settings, *this, c->loopback);
  ngtcp2_transport_params params;
  make_params(params);
  auto cb = make_callbacks(false);
  ngtcp2_path path{{const_cast<sockaddr*>(c->local.sa()), c->local.len},
                   {const_cast<sockaddr*>(c->remote.sa()), c->remote.len},
                   nullptr};
  if (ngtcp2_conn_client_new(&c->conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params, nullptr,
                             c.get()) != 0)
    return nullptr;
  if (make_session(*c) != 0) return nullptr;
  ngtcp2_conn_set_keep_alive_timeout(c->conn, static_cast<ngtcp2_duration>(std::chrono::nanoseconds(kKeepAlive).count()));
  add_cid(c.get(), scid.data, scid.datalen);
  conns.insert(c);
  c->flush();
  return c;
}

void EndpointCore::shut_down() {
  if (closed) return;
  closed = true;
  auto all = conns;
  for (auto& c : all) {
    c->start_close(0, "endpoint closed",
                   CloseInfo{CloseInfo::Cause::EndpointClosed, 0, "endpoint closed", "endpoint closed"});
    c->finish_gone();
  }
  if (admission_timer) admission_timer->cancel();
  conns.clear();
  cids.clear();
  accept_q.clear();
  to_flush.clear();
  for (auto& s : socks) {
    asio::error_code ec;
    if (s.s) s.s->close(ec);
  }
  if (!discovery_file.empty()) {
    withdraw(discovery_file);
    discovery_file.clear();
  }
  // Its end tells the local network that this endpoint is gone.
  lan_lookup = nullptr;
  wake();
  cv.notify_all();
  poke_poller();
}

}  // namespace qel::net::quic::detail

namespace qel::net::quic {

using detail::ConnCore;
using detail::EndpointCore;
using detail::SockAddr;

Endpoint::Impl::~Impl() {
  // The last handle is gone: nobody can accept or dial on it any more.
  auto c = core;
  c->run_sync([c] { c->shut_down(); });
}

Result<Endpoint> detail::endpoint_bind(const BindConfig& config) {
  auto core = std::make_shared<EndpointCore>();
  core->id = config.key.public_key().bytes();
  core->alpns = config.alpns;
  core->x509 = config.x509;
  core->has_key = !config.no_key;
  core->max_pending_handshakes = config.max_pending_handshakes;
  core->retry_above = config.retry_above;
  core->max_per_source = config.max_per_source;
  core->max_stranger_handshakes = config.max_stranger_handshakes;
  core->admission_quiet = static_cast<ngtcp2_duration>(std::chrono::nanoseconds(config.admission_quiet).count());
  core->handshake_timeout =
      static_cast<ngtcp2_duration>(std::chrono::nanoseconds(config.handshake_timeout).count());
  core->discovery = config.discovery;
  if (config.discovery) core->lan_lookup = config.lan_lookup;
  // Derived from the node key, so that a node back on the same address after a restart
  // resets what its peers still hold of its last run instead of leaving them to time out.
  static constexpr std::string_view kResetLabel = "qel-core/quic/stateless-reset/v1";
  if (!core->has_key ||
      gnutls_hmac_fast(GNUTLS_MAC_SHA256, config.key.secret().data(), config.key.secret().size(), kResetLabel.data(),
                       kResetLabel.size(), core->reset_secret) != 0)
    detail::random_bytes(core->reset_secret, sizeof core->reset_secret);
  if (config.bind_addrs.empty()) return std::unexpected(Error{Error::Kind::Invalid, "no address to bind"});
  if (auto made = detail::make_credential(*core, config); !made) return std::unexpected(made.error());

  for (const auto& text : config.bind_addrs) {
    auto addr = detail::parse_addr(text);
    if (!addr) return std::unexpected(Error{Error::Kind::Invalid, "invalid socket address: " + text});
    // Opened here rather than by asio, which leaves it open across exec: a program the
    // node starts must not hold, or read, the node's datagrams.
    int raw = ::socket(addr->v6() ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (raw < 0) return std::unexpected(Error{Error::Kind::Io, "socket " + text + ": " + std::strerror(errno)});
    auto sock = std::make_unique<asio::ip::udp::socket>(detail::io());
    asio::error_code ec;
    sock->assign(addr->v6() ? asio::ip::udp::v6() : asio::ip::udp::v4(), raw, ec);
    if (ec) {
      ::close(raw);
      return std::unexpected(Error{Error::Kind::Io, "socket " + text + ": " + ec.message()});
    }
    int fd = sock->native_handle();
    int one = 1;
    if (addr->v6()) {
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof one);
    } else {
      ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
    }
    int bufsz = 4 * 1024 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bufsz, sizeof bufsz);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bufsz, sizeof bufsz);
    if (::bind(fd, addr->sa(), addr->len) != 0) {
      return std::unexpected(Error{Error::Kind::Io, "bind " + text + ": " + std::strerror(errno)});
    }
    sock->non_blocking(true, ec);
    EndpointCore::Sock s;
    s.bound.len = sizeof s.bound.ss;
    ::getsockname(fd, s.bound.sa(), &s.bound.len);
    s.s = std::move(sock);
    core->socks.push_back(std::move(s));
  }
  if (config.discovery) {
    std::vector<SockAddr> bound;
    for (auto& s : core->socks) bound.push_back(s.bound);
    // Discovery is a convenience for peers on this machine; an endpoint works without it.
    if (auto file = detail::announce(core->id, bound)) core->discovery_file = *file;
  }
  asio::post(core->strand, [core] {
    std::lock_guard lk(core->mu);
    for (std::size_t i = 0; i < core->socks.size(); ++i) core->start_receive(i);
  });
  auto impl = std::make_shared<Endpoint::Impl>();
  impl->core = core;
  return Endpoint(std::move(impl));
}

const NodeId& detail::endpoint_id(const Endpoint::Impl& impl) { return impl.core->id; }

std::vector<std::string> detail::endpoint_local_addrs(const Endpoint::Impl& impl) {
  std::vector<std::string> out;
  for (auto& s : impl.core->socks) out.push_back(s.bound.text());
  return out;
}

std::size_t detail::endpoint_pending_handshakes(const Endpoint::Impl& impl) {
  std::lock_guard lk(impl.core->mu);
  return impl.core->pending_handshakes;
}

Result<Connection> detail::endpoint_accept(Endpoint::Impl& impl, Deadline deadline) {
  auto& ep = *impl.core;
  std::unique_lock lk(ep.mu);
  for (;;) {
    while (!ep.accept_q.empty()) {
      auto c = ep.accept_q.front();
      ep.accept_q.pop_front();
      if (c->state != ConnCore::State::Open) continue;
      auto h = std::make_shared<detail::ConnHandle>();
      h->core = c;
      return Connection(std::make_shared<Connection::Impl>(Connection::Impl{h}));
    }
    if (ep.closed) return std::unexpected(Error{Error::Kind::Closed, "endpoint closed"});
    if (ep.cv.wait_until(lk, deadline) == std::cv_status::timeout && ep.accept_q.empty() && !ep.closed) {
      return std::unexpected(Error{Error::Kind::TimedOut, "accept timed out"});
    }
  }
}

void detail::endpoint_remember_addrs(Endpoint::Impl& impl, const NodeId& id, const std::vector<std::string>& addrs) {
  auto& ep = *impl.core;
  std::lock_guard lk(ep.mu);
  auto& known = ep.addr_cache[id];
  for (auto& a : addrs) {
    if (std::find(known.begin(), known.end(), a) == known.end()) known.push_back(a);
  }
}

void detail::endpoint_note_member(Endpoint::Impl& impl, const NodeId& id, const std::string& remote_addr) {
  auto addr = parse_addr(remote_addr);
  if (!addr) return;
  auto& ep = *impl.core;
  std::lock_guard lk(ep.mu);
  auto drop = [&](std::map<NodeId, std::string>::iterator it) {
    auto src = ep.member_sources.find(it->second);
    if (src != ep.member_sources.end() && --src->second == 0) ep.member_sources.erase(src);
    return ep.member_at.erase(it);
  };
  if (auto it = ep.member_at.find(id); it != ep.member_at.end()) drop(it);
  if (ep.member_at.size() >= kPathsKept) drop(ep.member_at.begin());
  auto src = source_of(*addr);
  ++ep.member_sources[src];
  ep.member_at.emplace(id, std::move(src));
}

bool detail::endpoint_member_source(const Endpoint::Impl& impl, const std::string& remote_addr) {
  auto addr = parse_addr(remote_addr);
  if (!addr) return false;
  std::lock_guard lk(impl.core->mu);
  return impl.core->member_source(*addr);
}

namespace {

struct DialAttempt {
  std::shared_ptr<ConnCore> c;
  SockAddr addr;
};

// One connect: the addresses to try, the handshakes under way, and the failure that
// says most so far.
struct ConnectRun {
  EndpointCore& ep;
  const NodeId& id;
  std::string want_alpn;
  Deadline deadline;
  std::vector<SockAddr> cands;
  std::vector<DialAttempt> attempts;
  std::optional<Error> last;
  std::size_t next = 0;
  Clock::time_point next_start = Clock::now();
};

void add_candidate(ConnectRun& r, const std::string& text) {
  auto a = detail::parse_addr(text);
  if (a && std::find(r.cands.begin(), r.cands.end(), *a) == r.cands.end()) r.cands.push_back(*a);
}

// The addresses learnt so far, then this machine's discovery, then the local network.
void gather_candidates(ConnectRun& r) {
  std::vector<std::string> cached;
  std::function<std::vector<std::string>(const NodeId&)> lan;
  {
    std::lock_guard lk(r.ep.mu);
    if (auto it = r.ep.addr_cache.find(r.id); it != r.ep.addr_cache.end()) cached = it->second;
    lan = r.ep.lan_lookup;
  }
  for (auto& a : cached) add_candidate(r, a);
  if (r.ep.discovery) {
    for (auto& a : detail::discover(r.id)) add_candidate(r, a);
    // The local network last: it is asked only while nothing nearer is known.
    if (lan && r.cands.empty())
      for (auto& a : lan(r.id)) add_candidate(r, a);
  }
}

// The given addresses (all must parse) and those found, loopback ones first; while none
// is known, looked for again until the deadline.
Result<void> find_candidates(ConnectRun& r, const std::vector<std::string>& addrs) {
  for (auto& a : addrs) {
    if (!detail::parse_addr(a)) return std::unexpected(Error{Error::Kind::Invalid, "invalid socket address: " + a});
    add_candidate(r, a);
  }
  gather_candidates(r);
  // Nothing known yet: the peer may still be coming up on this machine.
  while (r.cands.empty()) {
    if (Clock::now() >= r.deadline) {
      return std::unexpected(Error{Error::Kind::TimedOut, "no address found for endpoint " + detail::hex(r.id)});
    }
    std::this_thread::sleep_until(std::min(r.deadline, Clock::now() + std::chrono::milliseconds(200)));
    gather_candidates(r);
  }
  // Loopback first: a peer on this machine is reached without leaving it.
  std::stable_partition(r.cands.begin(), r.cands.end(), [](const SockAddr& a) { return a.loopback(); });
  return {};
}

// Closes the handshakes still under way, quietly.
void abandon(std::vector<DialAttempt>& list) {
  for (auto& a : list) {
    if (!a.c->pending_close && (a.c->state == ConnCore::State::Handshaking || a.c->state == ConnCore::State::Open)) {
      a.c->pending_close = ConnCore::PendingClose{0, "", 0};
      a.c->kick();
    }
  }
  list.clear();
}

// Starts a handshake with the next address; the next one waits 250 ms unless this one
// fails first.
void dial_next(ConnectRun& r, std::unique_lock<std::mutex>& lk) {
  auto addr = r.cands[r.next++];
  std::shared_ptr<ConnCore> c;
  lk.unlock();
  r.ep.run_sync([&] { c = r.ep.dial(r.id, addr, r.want_alpn); });
  lk.lock();
  if (c) {
    r.attempts.push_back({c, addr});
  } else if (!r.last) {
    // A peer's own answer elsewhere says more than a family we have no socket for.
    r.last = Error{Error::Kind::Io, "no socket can reach " + addr.text()};
  }
  r.next_start = Clock::now() + std::chrono::milliseconds(250);
}

// Whether a handshake under way has heard anything of the peer.
bool heard_any(const ConnectRun& r) {
  return std::any_of(r.attempts.begin(), r.attempts.end(), [](const DialAttempt& a) { return a.c->heard_at != 0; });
}

// The first handshake confirmed, the others abandoned and its address remembered; the
// ended ones are dropped with what they said.
std::shared_ptr<ConnCore> take_winner(ConnectRun& r) {
  for (auto it = r.attempts.begin(); it != r.attempts.end();) {
    auto& c = *it->c;
    if (c.confirmed && c.state == ConnCore::State::Open) {
      auto win = *it;
      r.attempts.erase(it);
      abandon(r.attempts);
      r.ep.note_addr(r.id, win.addr.text());
      return win.c;
    }
    if (c.failure || c.state == ConnCore::State::Gone || c.state == ConnCore::State::Closing ||
        c.state == ConnCore::State::Draining) {
      if (c.failure) {
        r.last = c.failure;
      } else if (c.close_info) {
        using Cause = CloseInfo::Cause;
        const bool by_peer = c.close_info->cause == Cause::PeerApplication || c.close_info->cause == Cause::PeerTransport;
        r.last = Error{Error::Kind::Refused, c.close_info->text, by_peer ? c.close_info : std::nullopt};
      }
      it = r.attempts.erase(it);
      continue;
    }
    ++it;
  }
  return nullptr;
}

}  // namespace

Result<Connection> detail::endpoint_connect(Endpoint::Impl& impl, const NodeId& id, const std::vector<std::string>& addrs,
                                            std::string_view alpn, Deadline deadline) {
  ConnectRun r{*impl.core, id, std::string(alpn), deadline, {}, {}, std::nullopt, 0, Clock::now()};
  QEL_TRY_VOID(find_candidates(r, addrs));
  r.next_start = Clock::now();
  auto& ep = r.ep;
  std::unique_lock lk(ep.mu);
  for (;;) {
    if (ep.closed) {
      abandon(r.attempts);
      return std::unexpected(Error{Error::Kind::Closed, "endpoint closed"});
    }
    if (r.next < r.cands.size() && Clock::now() >= r.next_start) {
      dial_next(r, lk);
      continue;
    }
    if (auto win = take_winner(r)) {
      auto h = std::make_shared<detail::ConnHandle>();
      h->core = win;
      lk.unlock();
      return Connection(std::make_shared<Connection::Impl>(Connection::Impl{h}));
    }
    if (r.attempts.empty() && r.next >= r.cands.size()) {
      return std::unexpected(
          r.last.value_or(Error{Error::Kind::Refused, "no address of endpoint " + detail::hex(id) + " answered"}));
    }
    auto now = Clock::now();
    // Past the deadline a handshake that has heard the peer goes on until its own bound
    // of time without progress ends it (a deep queue only makes it late), and no other
    // address is tried; within the backstop.
    if (now >= deadline && (now >= deadline + kHandshakeBackstop || !heard_any(r))) {
      abandon(r.attempts);
      return std::unexpected(Error{Error::Kind::TimedOut, "connect to endpoint " + detail::hex(id) + " timed out"});
    }
    if (now >= deadline) r.next = r.cands.size();
    auto wake = now >= deadline ? std::min(now + std::chrono::milliseconds(250), deadline + kHandshakeBackstop) : deadline;
    if (r.next < r.cands.size()) wake = std::min(wake, r.next_start);
    ep.cv.wait_until(lk, wake);
  }
}

void detail::endpoint_close(Endpoint::Impl& impl) {
  auto c = impl.core;
  c->run_sync([c] { c->shut_down(); });
}

}  // namespace qel::net::quic
