// One QUIC connection: the ngtcp2 callbacks, the write loop, the timer, closing and
// draining, and the connection and stream handles callers hold.
#include <atomic>
#include <cstring>

#include "net/quic/core.hpp"

namespace qel::net::quic::detail {
namespace {

ConnCore* C(void* ud) { return static_cast<ConnCore*>(ud); }

std::atomic<std::uint64_t> g_stable_ids{1};

// "5s": whole seconds, rounded up.
std::string seconds_text(std::chrono::nanoseconds d) {
  return std::to_string(std::chrono::ceil<std::chrono::seconds>(d).count()) + "s";
}

std::string alert_name(std::uint8_t alert) {
  const char* n = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
  return n ? std::string(n) : "alert " + std::to_string(alert);
}

std::string hex_code(std::uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

std::string app_close_text(std::uint64_t code, const std::string& reason) {
  return "closed by peer: " + std::to_string(code) + " (" + reason + ")";
}

static_assert(kNoCommonAlpnClose == NGTCP2_CRYPTO_ERROR + 120);

// What a transport close from the peer means to the dialler.
std::string peer_transport_text(const ConnCore& c, std::uint64_t code, const std::string& reason) {
  if (code == kNoCommonAlpnClose) {
    return "no common alpn: peer refused " + c.offered_alpn + " (no_application_protocol)";
  }
  if (code >= NGTCP2_CRYPTO_ERROR && code < NGTCP2_CRYPTO_ERROR + 256) {
    return "handshake refused by peer: " + alert_name(static_cast<std::uint8_t>(code - NGTCP2_CRYPTO_ERROR)) + " (" +
           hex_code(code) + ")";
  }
  if (code == NGTCP2_CONNECTION_REFUSED) {
    return "connection refused by peer" + (reason.empty() ? std::string() : ": " + reason);
  }
  return "closed by peer: transport error " + hex_code(code) + (reason.empty() ? std::string() : " (" + reason + ")");
}

int cb_rand_init(ngtcp2_conn*, void*) { return 0; }

void cb_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { random_bytes(dest, len); }

int cb_get_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void* ud) {
  auto* c = C(ud);
  random_bytes(cid->data, cidlen);
  cid->datalen = cidlen;
  if (ngtcp2_crypto_generate_stateless_reset_token(token, c->ep->reset_secret, sizeof c->ep->reset_secret, cid) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  c->ep->add_cid(c, cid->data, cid->datalen);
  return 0;
}

int cb_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  auto* c = C(ud);
  std::string key(reinterpret_cast<const char*>(cid->data), cid->datalen);
  std::erase(c->cid_keys, key);
  c->ep->remove_cid(cid->data, cid->datalen);
  return 0;
}

// The peer's handshake bytes move: on the accepting side only these keep a handshake
// going past its bound, never a ping or an answer.
int cb_recv_crypto_data(ngtcp2_conn* conn, ngtcp2_crypto_level level, std::uint64_t offset, const std::uint8_t* data,
                        std::size_t datalen, void* ud) {
  if (datalen > 0) C(ud)->moved_at = now_ts();
  return ngtcp2_crypto_recv_crypto_data_cb(conn, level, offset, data, datalen, ud);
}

int cb_handshake_completed(ngtcp2_conn*, void* ud) {
  auto* c = C(ud);
  c->completed = true;
  gnutls_datum_t p{};
  if (gnutls_alpn_get_selected_protocol(c->session, &p) == 0) {
    c->alpn.assign(reinterpret_cast<const char*>(p.data), p.size);
  }
  if (c->server) {
    c->ep->handshake_over(*c);
    if (!c->have_remote) return NGTCP2_ERR_CALLBACK_FAILURE;
    c->state = ConnCore::State::Open;
    c->confirmed = true;
    // The peer proved its key from this address: a dial by its key alone finds it here.
    c->ep->note_addr(c->remote_id, c->remote.text());
    c->ep->accept_q.push_back(c->shared_from_this());
    c->touch_conn();
  }
  return 0;
}

int cb_handshake_confirmed(ngtcp2_conn*, void* ud) {
  auto* c = C(ud);
  if (!c->server) {
    if (!c->have_remote) return NGTCP2_ERR_CALLBACK_FAILURE;
    c->confirmed = true;
    c->state = ConnCore::State::Open;
    c->touch_conn();
  }
  return 0;
}

int cb_stream_open(ngtcp2_conn* conn, std::int64_t sid, void* ud) {
  auto* c = C(ud);
  if (!ngtcp2_is_bidi_stream(sid)) {
    ngtcp2_conn_shutdown_stream_read(conn, sid, 0);
    return 0;
  }
  auto s = std::make_shared<StreamCore>();
  s->id = sid;
  c->streams[sid] = s;
  c->incoming.push_back(s);
  c->touch_conn();
  return 0;
}

int cb_recv_stream_data(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t sid, std::uint64_t, const std::uint8_t* data,
                        std::size_t datalen, void* ud, void*) {
  auto* c = C(ud);
  auto it = c->streams.find(sid);
  if (it == c->streams.end() || it->second->read_stopped) {
    // Nobody reads it: hand the credit straight back.
    c->stream_in += datalen;
    ngtcp2_conn_extend_max_stream_offset(conn, sid, datalen);
    ngtcp2_conn_extend_max_offset(conn, datalen);
    return 0;
  }
  auto& s = *it->second;
  c->stream_in += datalen;
  if (datalen > 0) {
    // Flow control already keeps a peer under this; a peer that ignores it is cut off.
    if (c->buffered + datalen > kConnWindow) return NGTCP2_ERR_CALLBACK_FAILURE;
    s.rbuf.emplace_back(data, data + datalen);
    s.unread += datalen;
    c->buffered += datalen;
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s.recv_fin = true;
  c->touch(it->second);
  return 0;
}

int cb_acked(ngtcp2_conn*, std::int64_t sid, std::uint64_t offset, std::uint64_t datalen, void* ud, void*) {
  auto* c = C(ud);
  auto it = c->streams.find(sid);
  if (it == c->streams.end()) return 0;
  auto& s = *it->second;
  s.acked = std::max(s.acked, offset + datalen);
  while (!s.chunks.empty() && s.chunks_base + s.chunks.front().size() <= s.acked) {
    s.chunks_base += s.chunks.front().size();
    s.chunks.pop_front();
  }
  c->touch(it->second);  // a waiting writer has room
  return 0;
}

int cb_stream_close(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t sid, std::uint64_t code, void* ud, void*) {
  auto* c = C(ud);
  auto it = c->streams.find(sid);
  if (it != c->streams.end()) {
    auto& s = *it->second;
    s.closed = true;
    if (!s.recv_fin && !s.read_stopped && !s.peer_reset && (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) {
      s.peer_reset = code;
    }
    if (!s.send_shut && !s.fin_sent) {
      // Our side did not end it, so the peer stopped it.
      s.peer_stopped = true;
      s.send_shut = true;
    }
    if (s.local && ngtcp2_is_bidi_stream(sid)) ++c->local_closed;
    c->touch(it->second);
    c->streams.erase(it);
  }
  // A peer keeps at most kMaxBidiStreams open at once: one ends, one more may begin.
  if (!ngtcp2_conn_is_local_stream(conn, sid) && ngtcp2_is_bidi_stream(sid)) ngtcp2_conn_extend_max_streams_bidi(conn, 1);
  return 0;
}

int cb_stream_reset(ngtcp2_conn* conn, std::int64_t sid, std::uint64_t, std::uint64_t code, void* ud, void*) {
  auto* c = C(ud);
  auto it = c->streams.find(sid);
  if (it == c->streams.end()) return 0;
  auto& s = *it->second;
  if (!s.peer_reset) s.peer_reset = code;
  // What nobody will read no longer counts against the connection.
  c->buffered -= s.unread;
  ngtcp2_conn_extend_max_offset(conn, s.unread);
  s.unread = 0;
  s.rfront = 0;
  s.rbuf.clear();
  c->touch(it->second);
  return 0;
}

int cb_extend_max_stream_data(ngtcp2_conn*, std::int64_t sid, std::uint64_t, void* ud, void*) {
  auto* c = C(ud);
  auto it = c->streams.find(sid);
  if (it != c->streams.end()) it->second->blocked = false;
  return 0;
}

}  // namespace

ngtcp2_callbacks make_callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = cb_recv_crypto_data;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = cb_rand;
  cb.get_new_connection_id = cb_get_new_cid;
  cb.remove_connection_id = cb_remove_cid;
  cb.handshake_completed = cb_handshake_completed;
  cb.handshake_confirmed = cb_handshake_confirmed;
  cb.stream_open = cb_stream_open;
  cb.recv_stream_data = cb_recv_stream_data;
  cb.acked_stream_data_offset = cb_acked;
  cb.stream_close = cb_stream_close;
  cb.stream_reset = cb_stream_reset;
  cb.extend_max_stream_data = cb_extend_max_stream_data;
  (void)cb_rand_init;
  return cb;
}

void make_settings(ngtcp2_settings& s, const EndpointCore& ep, bool loopback) {
  ngtcp2_settings_default(&s);
  s.initial_ts = now_ts();
  // The handshake is bounded by its progress instead (ConnCore::handshake_quiet_bound).
  (void)ep;
  s.handshake_timeout = UINT64_MAX;
  // No window auto-tuning past these: they are the bound on what a peer makes us hold.
  s.max_window = kConnWindow;
  s.max_stream_window = kStreamWindow;
  s.max_tx_udp_payload_size = kMaxPacket;
  if (loopback) {
    s.max_tx_udp_payload_size = kLoopbackPacket;
    s.no_tx_udp_payload_size_shaping = 1;
    s.no_pmtud = 1;
  }
}

void make_params(ngtcp2_transport_params& p) {
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = kStreamWindow;
  p.initial_max_stream_data_bidi_remote = kStreamWindow;
  p.initial_max_stream_data_uni = 0;
  p.initial_max_data = kConnWindow;
  p.initial_max_streams_bidi = kMaxBidiStreams;
  p.initial_max_streams_uni = 0;
  p.max_idle_timeout = static_cast<ngtcp2_duration>(std::chrono::nanoseconds(kIdleTimeout).count());
  p.disable_active_migration = 1;
}

std::shared_ptr<ConnCore> new_conn(const std::shared_ptr<EndpointCore>& ep, bool server, const SockAddr& remote) {
  auto c = std::make_shared<ConnCore>();
  c->ep = ep;
  c->server = server;
  c->remote = remote;
  c->loopback = remote.loopback();
  c->txbuf.resize(c->loopback ? kLoopbackPacket : kMaxPacket);
  c->stable_id = g_stable_ids.fetch_add(1);
  c->timer = std::make_unique<asio::steady_timer>(ep->strand);
  c->begun_at = now_ts();
  return c;
}

ConnCore::~ConnCore() {
  if (conn) ngtcp2_conn_del(conn);
  if (session) gnutls_deinit(session);
}

std::size_t ConnCore::send_packet(const std::uint8_t* data, std::size_t len) {
  ep->send_to(sock, local, remote, data, len);
  return len;
}

void ConnCore::kick() {
  if (kick_posted || state == State::Gone) return;
  kick_posted = true;
  asio::post(ep->strand, [self = shared_from_this()] {
    std::lock_guard lk(self->ep->mu);
    self->kick_posted = false;
    self->flush();
    self->ep->wake();
  });
}

void ConnCore::flush_now() {
  flush();
  ep->wake();
}

void ConnCore::touch(const std::shared_ptr<StreamCore>& s) {
  if (!s->touched) {
    s->touched = true;
    touched_streams.push_back(s);
  }
  queue_wake();
}

void ConnCore::touch_conn() {
  touched_conn = true;
  ep->touched_ep = true;
  queue_wake();
}

void ConnCore::queue_wake() {
  if (queued) return;
  // Not while it is being destroyed: nobody waits on it then.
  auto self = weak_from_this().lock();
  if (!self) return;
  queued = true;
  ep->touched.push_back(std::move(self));
}

void ConnCore::touch_all() {
  touch_conn();
  for (auto& [sid, s] : streams) touch(s);
  for (auto& s : incoming) touch(s);
  for (auto& s : opened) touch(s);
}

void ConnCore::wake() {
  queued = false;
  if (touched_conn) {
    touched_conn = false;
    cv.notify_all();
  }
  for (auto& s : touched_streams) {
    s->touched = false;
    s->cv.notify_all();
  }
  touched_streams.clear();
}

void ConnCore::apply_user_requests() {
  if (state == State::Open) {
    auto open_one = [&](std::deque<std::shared_ptr<StreamCore>>& into) {
      std::int64_t sid = -1;
      if (ngtcp2_conn_open_bidi_stream(conn, &sid, nullptr) != 0) return false;
      auto s = std::make_shared<StreamCore>();
      s->id = sid;
      s->local = true;
      ++local_opened;
      streams[sid] = s;
      into.push_back(s);
      touch_conn();
      return true;
    };
    for (; want_open > 0 && open_one(opened); --want_open) {
    }
    for (; want_sparing > 0 && ngtcp2_conn_get_streams_bidi_left(conn) > kSparedStreams && open_one(opened_sparing);
         --want_sparing) {
    }
  }
  for (auto& [sid, s] : streams) {
    if (s->reset_code) {
      ngtcp2_conn_shutdown_stream_write(conn, sid, *s->reset_code);
      s->reset_code.reset();
    }
    if (s->stop_code) {
      ngtcp2_conn_shutdown_stream_read(conn, sid, *s->stop_code);
      s->stop_code.reset();
    }
    if (s->to_extend) {
      ngtcp2_conn_extend_max_stream_offset(conn, sid, s->to_extend);
      s->to_extend = 0;
    }
  }
  if (conn_extend) {
    ngtcp2_conn_extend_max_offset(conn, conn_extend);
    conn_extend = 0;
  }
}

void ConnCore::on_packet(const SockAddr& local_addr, const SockAddr& remote_addr, const std::uint8_t* data,
                         std::size_t len) {
  auto self = shared_from_this();
  if (state == State::Gone || state == State::Draining) return;
  if (state == State::Closing) {
    if (!close_pkt.empty()) send_packet(close_pkt.data(), close_pkt.size());
    return;
  }
  ngtcp2_path path{{const_cast<sockaddr*>(local_addr.sa()), local_addr.len},
                   {const_cast<sockaddr*>(remote_addr.sa()), remote_addr.len},
                   nullptr};
  ngtcp2_pkt_info pi{};
  const auto ts = now_ts();
  int rv = ngtcp2_conn_read_pkt(conn, &path, &pi, data, len, ts);
  if (rv != 0) {
    handle_error(rv);
    return;
  }
  heard_at = ts;
  unanswered_since = 0;
  if (pinging) touch_conn();
  // Credit may have arrived for any stream.
  for (auto& [sid, s] : streams) s->blocked = false;
  // What this packet makes us send goes out once the batch it came in is read.
  if (!needs_flush) {
    needs_flush = true;
    ep->to_flush.push_back(self);
  }
}

void ConnCore::flush() {
  if (state != State::Handshaking && state != State::Open) return;
  auto self = shared_from_this();
  apply_user_requests();
  auto ts = now_ts();
  if (pending_close) {
    bool drained = true;
    for (auto& [sid, s] : streams) {
      if (s->fin_wanted && !s->send_shut && s->acked < s->written) drained = false;
    }
    if (drained || ts >= pending_close->until) {
      auto pc = *pending_close;
      pending_close.reset();
      start_close(pc.code, pc.reason,
                  CloseInfo{CloseInfo::Cause::Local, pc.code, pc.reason,
                            "closed locally: " + std::to_string(pc.code) + " (" + pc.reason + ")"});
      return;
    }
  }

  std::uint8_t* buf = txbuf.data();
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  // Off loopback, as many packets as the pacer's quantum allows; on loopback only the
  // congestion window holds a sender back (the bound keeps the strand shared).
  std::size_t quantum = ngtcp2_conn_get_send_quantum(conn);
  std::size_t max_pkts = loopback ? 64 : std::clamp<std::size_t>(quantum / txbuf.size(), 1, 64);
  std::int64_t& last_sid = sent_last;
  std::size_t packet = probe_packet();
  for (std::size_t pkts = 0; pkts < max_pkts;) {
    std::shared_ptr<StreamCore> held = state == State::Open && !path_full() ? next_to_send() : nullptr;
    StreamCore* s = held.get();
    ngtcp2_vec vec[16];
    std::size_t nvec = 0;
    std::uint32_t flags = 0;
    std::int64_t sid = -1;
    if (s) {
      sid = s->id;
      std::uint64_t off = s->handed;
      std::uint64_t base = s->chunks_base;
      for (auto& ch : s->chunks) {
        if (nvec == 16) break;
        if (base + ch.size() > off) {
          std::size_t skip = static_cast<std::size_t>(off > base ? off - base : 0);
          vec[nvec].base = ch.data() + skip;
          vec[nvec].len = ch.size() - skip;
          off += vec[nvec].len;
          ++nvec;
        }
        base += ch.size();
      }
      if (s->fin_wanted && off == s->written) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize ndatalen = -1;
    auto nwrite = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, buf, packet, &ndatalen, flags, sid,
                                            nvec ? vec : nullptr, nvec, ts);
    if (nwrite == NGTCP2_ERR_NOBUF && packet < txbuf.size()) {
      packet = txbuf.size();
      continue;
    }
    if (nwrite < 0) {
      if (s && nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        s->blocked = true;
        last_sid = sid;
        continue;
      }
      if (s && (nwrite == NGTCP2_ERR_STREAM_SHUT_WR || nwrite == NGTCP2_ERR_STREAM_NOT_FOUND)) {
        // The peer asked us to stop sending (or we reset it): writers learn it.
        if (!s->send_shut) s->peer_stopped = true;
        s->send_shut = true;
        touch(held);
        last_sid = sid;
        continue;
      }
      handle_error(static_cast<int>(nwrite));
      return;
    }
    if (s && ndatalen >= 0) {
      s->handed += static_cast<std::uint64_t>(ndatalen);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->handed == s->written) s->fin_sent = true;
      last_sid = sid;
    }
    if (nwrite == 0) break;
    send_packet(buf, static_cast<std::size_t>(nwrite));
    ++pkts;
  }
  if (!loopback) ngtcp2_conn_update_pkt_tx_time(conn, ts);
  note_in_flight(ts);
  arm_timer();
}

std::shared_ptr<StreamCore> ConnCore::next_to_send() {
  // Each stream with bytes to send, in turn from after `from`, until `take` has enough.
  auto each_after = [&](std::int64_t from, auto&& take) {
    auto it = streams.upper_bound(from);
    for (std::size_t n = 0; n < streams.size(); ++n, ++it) {
      if (it == streams.end()) it = streams.begin();
      if (it->second->send_pending() && take(it->second)) return;
    }
  };
  auto other_after = [&](std::int64_t from) {
    std::shared_ptr<StreamCore> found;
    each_after(from, [&](const std::shared_ptr<StreamCore>& s) {
      if (!s->urgent) found = s;
      return found != nullptr;
    });
    return found;
  };
  // Of the urgent streams, the one with the least left to hand goes first, equals taking
  // turns after `sent_last`: an answer of a few bytes never waits behind a long urgent
  // push, whose resent bytes, on a lossy link, go before anything new for as long as the
  // push keeps the window full.
  auto least_left = [&] {
    std::shared_ptr<StreamCore> best;
    each_after(sent_last, [&](const std::shared_ptr<StreamCore>& s) {
      if (s->urgent && (!best || s->written - s->handed < best->written - best->handed)) best = s;
      return false;
    });
    return best;
  };
  auto urgent = had_urgent ? least_left() : nullptr;
  if (!urgent) return other_after(sent_last);
  if (urgent_run < kUrgentTurns) {
    ++urgent_run;
    return urgent;
  }
  // The others' turn: they take it in their own order, whichever urgent stream sent last.
  auto other = other_after(other_last);
  if (!other) return urgent;
  urgent_run = 0;
  other_last = other->id;
  return other;
}

std::size_t ConnCore::probe_packet() const {
  if (state != State::Open || !conn) return txbuf.size();
  ngtcp2_conn_stat st;
  ngtcp2_conn_get_conn_stat(conn, &st);
  return st.pto_count > 0 ? std::min(txbuf.size(), kUnansweredProbe) : txbuf.size();
}

bool ConnCore::path_full() const {
  if (loopback) return false;
  ngtcp2_conn_stat st;
  ngtcp2_conn_get_conn_stat(conn, &st);
  if (st.delivery_rate_sec == 0 || st.first_rtt_sample_ts == 0) return false;
  const auto bdp = static_cast<double>(st.delivery_rate_sec) * static_cast<double>(st.min_rtt) / 1e9;
  const auto cap = std::max<double>(kPathHeldRounds * bdp, 2.0 * static_cast<double>(st.max_tx_udp_payload_size));
  return static_cast<double>(st.bytes_in_flight) >= cap;
}

bool ConnCore::stream_on_way() const {
  if (state != State::Open || !conn) return false;
  const auto* params = ngtcp2_conn_get_remote_transport_params(conn);
  if (!params) return false;
  // What the peer allows now, counted from what it allowed at first: the streams it gave back.
  const auto allowed = ngtcp2_conn_get_streams_bidi_left(conn) + local_opened;
  const auto given_back = allowed > params->initial_max_streams_bidi ? allowed - params->initial_max_streams_bidi : 0;
  auto ended = local_closed;
  for (const auto& [sid, s] : streams)
    if (s->local && (s->fin_wanted || s->send_shut)) ++ended;
  const auto now = now_ts();
  const auto quiet = std::chrono::nanoseconds(now > heard_at ? now - heard_at : 0);
  return !write_stalls(ended > given_back, quiet, std::chrono::nanoseconds(0),
                       std::chrono::nanoseconds(ngtcp2_conn_get_pto(conn)));
}

ngtcp2_duration ConnCore::keep_alive_wanted() const {
  const auto every = server ? std::chrono::nanoseconds(kLiveKeepAliveAccepted) : std::chrono::nanoseconds(kLiveKeepAlive);
  const auto period = static_cast<ngtcp2_duration>(every.count());
  // A lost answer to a keep-alive ping is not probed for: the next ping went only a
  // period later, so a path that lost three answers in a row took a live peer for gone.
  // While what went out waits unanswered, it is asked kUnansweredAsks times within the
  // bound, never more often than its loss-detection time: where the round trip grows
  // faster than that time follows, as behind a deep queue, each PTO would be too soon.
  if (state == State::Open && unanswered_since != 0)
    return std::min(period, std::max(ngtcp2_conn_get_pto(conn), unanswered_for() / kUnansweredAsks));
  return period;
}

ngtcp2_duration ConnCore::unanswered_for() const {
  return static_cast<ngtcp2_duration>(
      unanswered_bound(std::chrono::nanoseconds(ngtcp2_conn_get_pto(conn))).count());
}

ngtcp2_duration ConnCore::handshake_quiet_bound() const {
  // Its own probe timeout counts once the peer was heard: before that it is a guess.
  const auto own = conn && heard_at ? ngtcp2_conn_get_pto(conn) : 0;
  const auto pto = std::max<ngtcp2_duration>(own, ep->path_pto(remote));
  const auto idle = static_cast<ngtcp2_duration>(std::chrono::nanoseconds(kIdleTimeout).count());
  return std::min(idle, std::max(ep->handshake_timeout, 2 * pto));
}

ngtcp2_tstamp ConnCore::handshake_backstop() const {
  return server ? begun_at + static_cast<ngtcp2_duration>(std::chrono::nanoseconds(kHandshakeBackstop).count())
                : UINT64_MAX;
}

void ConnCore::note_in_flight(ngtcp2_tstamp ts) {
  if (state != State::Open || !confirmed) return;
  ngtcp2_conn_stat st;
  ngtcp2_conn_get_conn_stat(conn, &st);
  if (st.bytes_in_flight == 0) unanswered_since = 0;
  else if (unanswered_since == 0) unanswered_since = ts;
  // A waiting ping has set its own.
  if (pinging == 0 && keep_alive != keep_alive_wanted()) {
    keep_alive = keep_alive_wanted();
    ngtcp2_conn_set_keep_alive_timeout(conn, keep_alive);
  }
}

void ConnCore::arm_timer() {
  if (state == State::Gone) return;
  ngtcp2_tstamp at =
      (state == State::Closing || state == State::Draining) ? gone_at : ngtcp2_conn_get_expiry(conn);
  if (pending_close) at = std::min(at, pending_close->until);
  if (state == State::Open && unanswered_since != 0) at = std::min<ngtcp2_tstamp>(at, unanswered_since + unanswered_for());
  if (!confirmed) at = std::min({at, handshake_quiet_since() + handshake_quiet_bound(), handshake_backstop()});
  if (at == timer_at) return;
  timer_at = at;
  if (at == UINT64_MAX) {
    timer->cancel();
    return;
  }
  timer->expires_at(to_time_point(at));
  timer->async_wait(asio::bind_executor(ep->strand, [self = shared_from_this(), at](const asio::error_code& ec) {
    if (ec) return;
    std::lock_guard lk(self->ep->mu);
    if (self->timer_at != at) return;
    self->timer_at = UINT64_MAX;
    self->on_timer();
    self->ep->wake();
  }));
}

void ConnCore::on_timer() {
  auto self = shared_from_this();
  auto ts = now_ts();
  if (state == State::Gone) return;
  if (state == State::Closing || state == State::Draining) {
    if (ts >= gone_at) {
      finish_gone();
    } else {
      arm_timer();
    }
    return;
  }
  if (const auto bound = unanswered_for(); state == State::Open && unanswered_since != 0 && ts >= unanswered_since + bound) {
    // Dropped as the idle timeout drops it: a peer that is gone hears nothing anyway.
    if (!close_info)
      close_info = CloseInfo{CloseInfo::Cause::Idle, 0, "",
                             "the peer answered nothing for " + seconds_text(std::chrono::nanoseconds(bound))};
    finish_gone();
    return;
  }
  if (const auto bound = handshake_quiet_bound();
      !confirmed && (ts >= handshake_quiet_since() + bound || ts >= handshake_backstop())) {
    // A handshake that moves goes on however long the path takes, to its backstop; one
    // that brought nothing of the peer (accepted: of the peer's handshake) for its bound ends.
    const auto text = ts >= handshake_backstop()
                          ? "handshake timed out: not done within " + seconds_text(kHandshakeBackstop)
                          : "handshake timed out: nothing of the peer for " + seconds_text(std::chrono::nanoseconds(bound));
    failure = Error{Error::Kind::TimedOut, text};
    if (!close_info) close_info = CloseInfo{CloseInfo::Cause::HandshakeFailed, 0, "", text};
    finish_gone();
    return;
  }
  if (confirmed) ep->note_path_pto(remote, ngtcp2_conn_get_pto(conn));
  int rv = ngtcp2_conn_handle_expiry(conn, ts);
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    if (!close_info) close_info = CloseInfo{CloseInfo::Cause::Idle, 0, "", "connection idle past the timeout"};
    if (!confirmed) failure = Error{Error::Kind::TimedOut, "handshake timed out"};
    finish_gone();
    return;
  }
  if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    failure = Error{Error::Kind::TimedOut, "handshake timed out"};
    if (!close_info) close_info = CloseInfo{CloseInfo::Cause::HandshakeFailed, 0, "", "handshake timed out"};
    finish_gone();
    return;
  }
  if (rv != 0) {
    handle_error(rv);
    return;
  }
  flush();
}

void ConnCore::fail_handshake(Error e, CloseInfo::Cause cause) {
  if (!confirmed && !failure) failure = e;
  if (!close_info) close_info = CloseInfo{cause, 0, "", e.text};
  touch_all();
}

// Writes the CONNECTION_CLOSE once, keeps it for the closing period's repeats, and
// enters that period.
void ConnCore::send_close(const ngtcp2_connection_close_error& e) {
  std::uint8_t buf[kMaxPacket];
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  auto n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, buf, sizeof buf, &e, now_ts());
  if (n <= 0) {
    finish_gone();
    return;
  }
  close_pkt.assign(buf, buf + n);
  send_packet(close_pkt.data(), close_pkt.size());
  state = State::Closing;
  touch_all();
  gone_at = now_ts() + 3 * ngtcp2_conn_get_pto(conn);
  arm_timer();
}

void ConnCore::handle_error(int rv) {
  if (state == State::Gone) return;
  if (rv == NGTCP2_ERR_DRAINING) {
    enter_draining();
    return;
  }
  if (rv == NGTCP2_ERR_DROP_CONN || rv == NGTCP2_ERR_RETRY) {
    fail_handshake(Error{Error::Kind::Refused, "connection dropped"}, CloseInfo::Cause::HandshakeFailed);
    finish_gone();
    return;
  }
  ngtcp2_connection_close_error e;
  ngtcp2_connection_close_error_default(&e);
  std::string text;
  if (rv == NGTCP2_ERR_CRYPTO) {
    auto alert = ngtcp2_conn_get_tls_alert(conn);
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&e, alert, nullptr, 0);
    if (!verify_note.empty()) {
      text = verify_note;
    } else if (alert == GNUTLS_A_DECRYPT_ERROR) {
      text = "handshake failed: the peer did not prove it holds the key it showed (" + alert_name(alert) + ")";
    } else {
      text = "handshake failed: " + alert_name(alert);
    }
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&e, rv, nullptr, 0);
    text = !verify_note.empty() ? verify_note : std::string("quic: ") + ngtcp2_strerror(rv);
  }
  if (!confirmed) {
    fail_handshake(Error{Error::Kind::Refused, text}, CloseInfo::Cause::HandshakeFailed);
  } else if (!close_info) {
    close_info = CloseInfo{CloseInfo::Cause::Local, e.error_code, "", text};
  }
  send_close(e);
}

void ConnCore::start_close(std::uint64_t code, std::string_view reason, CloseInfo info) {
  if (state != State::Handshaking && state != State::Open) return;
  if (!close_info) close_info = std::move(info);
  fail_handshake(Error{Error::Kind::Closed, close_info->text}, close_info->cause);
  ngtcp2_connection_close_error e;
  ngtcp2_connection_close_error_default(&e);
  ngtcp2_connection_close_error_set_application_error(&e, code, reinterpret_cast<const std::uint8_t*>(reason.data()),
                                                       reason.size());
  send_close(e);
}

void ConnCore::enter_draining() {
  ngtcp2_connection_close_error e;
  ngtcp2_conn_get_connection_close_error(conn, &e);
  std::string reason(reinterpret_cast<const char*>(e.reason), e.reason ? e.reasonlen : 0);
  CloseInfo info;
  info.code = e.error_code;
  info.reason = reason;
  if (e.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
    info.cause = CloseInfo::Cause::PeerApplication;
    info.text = app_close_text(e.error_code, reason);
  } else {
    info.cause = CloseInfo::Cause::PeerTransport;
    info.text = peer_transport_text(*this, e.error_code, reason);
  }
  if (!confirmed) {
    fail_handshake(Error{Error::Kind::Refused, info.text, info}, CloseInfo::Cause::HandshakeFailed);
    close_info->code = info.code;
    close_info->reason = info.reason;
  } else if (!close_info) {
    close_info = info;
  }
  state = State::Draining;
  touch_all();
  gone_at = now_ts() + 3 * ngtcp2_conn_get_pto(conn);
  arm_timer();
}

void ConnCore::finish_gone() {
  if (state == State::Gone) return;
  auto self = shared_from_this();
  if (confirmed && conn) ep->note_path_pto(remote, ngtcp2_conn_get_pto(conn));
  state = State::Gone;
  if (!close_info) close_info = CloseInfo{CloseInfo::Cause::EndpointClosed, 0, "", "endpoint closed"};
  if (!confirmed && !failure) failure = Error{Error::Kind::Closed, close_info->text};
  ep->handshake_over(*this);
  timer_at = UINT64_MAX;
  timer->cancel();
  touch_all();
  ep->forget(this);
}

ConnHandle::~ConnHandle() {
  // The last handle and the last stream of a connection are gone: close it, after a
  // short wait for finished data to be acknowledged.
  auto c = core;
  asio::post(c->ep->strand, [c] {
    std::lock_guard lk(c->ep->mu);
    if ((c->state == ConnCore::State::Handshaking || c->state == ConnCore::State::Open) && !c->pending_close) {
      c->pending_close = ConnCore::PendingClose{0, "", now_ts() + 1'000'000'000ULL};
      c->flush();
    }
    c->ep->wake();
  });
}

}  // namespace qel::net::quic::detail

namespace qel::net::quic {

using detail::ConnCore;
using detail::StreamCore;

namespace {

bool gone(const ConnCore& c) {
  return c.state == ConnCore::State::Closing || c.state == ConnCore::State::Draining ||
         c.state == ConnCore::State::Gone;
}

Error closed_error(const ConnCore& c) {
  return Error{Error::Kind::Closed, c.close_info ? c.close_info->text : "connection closed"};
}

Error timed_out(std::string_view what) { return Error{Error::Kind::TimedOut, std::string(what) + " timed out"}; }

// Credit for what a reader consumed goes out with the next packet this side sends; the
// reader sends it itself every eighth of a window, so a peer waiting for credit is held
// up by at most that much beyond what the library would grant anyway, and a reader of
// small pieces is not slowed by a send per read.
void flush_credit(ConnCore& c, StreamCore& s) {
  if (s.unflushed_credit >= detail::kStreamWindow / 8 || c.unflushed_credit >= detail::kConnWindow / 8) {
    s.unflushed_credit = 0;
    c.unflushed_credit = 0;
    c.flush_now();
  }
}

void consume(ConnCore& c, StreamCore& s, std::size_t n) {
  s.unread -= n;
  c.buffered -= n;
  if (s.paced) {
    s.withheld += n;
  } else {
    s.to_extend += n;
    s.unflushed_credit += n;
  }
  c.conn_extend += n;
  c.unflushed_credit += n;
  flush_credit(c, s);
}

// Moves up to `max` unread bytes into out.
std::size_t take(ConnCore& c, StreamCore& s, std::uint8_t* out, std::size_t max) {
  std::size_t got = 0;
  while (got < max && !s.rbuf.empty()) {
    auto& front = s.rbuf.front();
    std::size_t n = std::min(max - got, front.size() - s.rfront);
    std::memcpy(out + got, front.data() + s.rfront, n);
    got += n;
    s.rfront += n;
    if (s.rfront == front.size()) {
      s.rbuf.pop_front();
      s.rfront = 0;
    }
  }
  if (got) consume(c, s, got);
  return got;
}

// Up to `max` unread bytes as one buffer: a whole received piece is handed over as it
// is, without a copy.
Bytes take_chunk(ConnCore& c, StreamCore& s, std::size_t max) {
  auto& front = s.rbuf.front();
  if (s.rfront == 0 && front.size() <= max && (s.rbuf.size() == 1 || front.size() * 2 >= std::min(max, s.unread))) {
    Bytes out = std::move(front);
    s.rbuf.pop_front();
    consume(c, s, out.size());
    return out;
  }
  Bytes out;
  out.resize(std::min(max, s.unread));
  out.resize(take(c, s, out.data(), out.size()));
  return out;
}

// What a reader waits for: bytes, the end, or why there will be none.
bool readable(const ConnCore& c, const StreamCore& s) {
  return s.unread > 0 || s.recv_fin || s.peer_reset || s.read_stopped || gone(c);
}

}  // namespace

const NodeId& detail::conn_remote_id(const Connection::Impl& impl) { return impl.c().remote_id; }
const std::string& detail::conn_alpn(const Connection::Impl& impl) { return impl.c().alpn; }
std::string detail::conn_remote_addr(const Connection::Impl& impl) { return impl.c().remote.text(); }
std::uint64_t detail::conn_stable_id(const Connection::Impl& impl) { return impl.c().stable_id; }

std::size_t detail::conn_buffered_bytes(const Connection::Impl& impl) {
  auto& c = impl.c();
  std::lock_guard lk(c.ep->mu);
  return c.buffered;
}

Result<BiStream> detail::conn_open_bi(Connection::Impl& impl, Deadline deadline, bool sparing) {
  auto& c = impl.c();
  std::unique_lock lk(c.ep->mu);
  auto& want = sparing ? c.want_sparing : c.want_open;
  auto& opened = sparing ? c.opened_sparing : c.opened;
  ++want;
  c.flush_now();
  std::optional<Deadline> held_until;
  for (;;) {
    if (!opened.empty()) {
      auto s = opened.front();
      opened.pop_front();
      return BiStream{SendStream(std::make_shared<SendStream::Impl>(impl.handle, s)),
                      RecvStream(std::make_shared<RecvStream::Impl>(impl.handle, s))};
    }
    if (gone(c)) {
      if (want > 0) --want;
      return std::unexpected(closed_error(c));
    }
    const auto until = held_until ? std::min(*held_until, Clock::now() + std::chrono::seconds(1)) : deadline;
    if (c.cv.wait_until(lk, until) != std::cv_status::timeout || !opened.empty() || gone(c)) continue;
    // Past the deadline it waits on, up to the idle bound more, while the stream it waits
    // for is on its way: behind a deep queue the peer gives streams back late, not never.
    const auto now = Clock::now();
    if (!held_until && now >= deadline) held_until = now + kIdleTimeout;
    if (held_until && (now >= *held_until || !c.stream_on_way())) {
      if (want > 0) --want;
      return std::unexpected(timed_out("open_bi"));
    }
  }
}

Result<BiStream> detail::conn_accept_bi(Connection::Impl& impl, Deadline deadline) {
  auto& c = impl.c();
  std::unique_lock lk(c.ep->mu);
  for (;;) {
    if (!c.incoming.empty()) {
      auto s = c.incoming.front();
      c.incoming.pop_front();
      return BiStream{SendStream(std::make_shared<SendStream::Impl>(impl.handle, s)),
                      RecvStream(std::make_shared<RecvStream::Impl>(impl.handle, s))};
    }
    if (gone(c)) return std::unexpected(closed_error(c));
    if (c.cv.wait_until(lk, deadline) == std::cv_status::timeout && c.incoming.empty() && !gone(c)) {
      return std::unexpected(timed_out("accept_bi"));
    }
  }
}

void detail::conn_close(Connection::Impl& impl, std::uint64_t code, std::string_view reason) {
  auto& c = impl.c();
  std::lock_guard lk(c.ep->mu);
  if (gone(c) || c.pending_close) return;
  bool unacked = false;
  for (auto& [sid, s] : c.streams) {
    if (s->fin_wanted && !s->send_shut && s->acked < s->written) unacked = true;
  }
  // Finished data gets a short bound to be acknowledged before the close goes out.
  auto until = detail::now_ts() + (unacked ? 1'000'000'000ULL : 0);
  c.pending_close = ConnCore::PendingClose{code, std::string(reason), until};
  c.flush_now();
}

std::optional<CloseInfo> detail::conn_closed(const Connection::Impl& impl, Deadline deadline) {
  auto& c = impl.c();
  std::unique_lock lk(c.ep->mu);
  c.cv.wait_until(lk, deadline, [&] { return c.close_info.has_value(); });
  return c.close_info;
}

std::optional<CloseInfo> detail::conn_close_info(const Connection::Impl& impl) {
  auto& c = impl.c();
  std::lock_guard lk(c.ep->mu);
  return c.close_info;
}

bool detail::conn_ping(Connection::Impl& impl, Deadline deadline) {
  auto& c = impl.c();
  std::unique_lock lk(c.ep->mu);
  if (gone(c) || !c.confirmed) return false;
  const auto asked = detail::now_ts();
  ++c.pinging;
  // An expired keep-alive adds a PING only to a packet that is otherwise empty, and any
  // packet restarts it: an ACK that is due would use it up unanswered, so that goes
  // first, then the PING.
  c.flush();
  ngtcp2_conn_set_keep_alive_timeout(c.conn, 1);
  c.flush();
  // Pacing or the congestion window may hold that PING back, and it may be lost: while
  // anyone waits, another is due a PTO after the last packet sent or read.
  ngtcp2_conn_set_keep_alive_timeout(c.conn, ngtcp2_conn_get_pto(c.conn));
  c.arm_timer();
  c.ep->wake();
  bool heard = c.ep->wait_for(lk, c.cv, deadline, [&] { return gone(c) || c.heard_at > asked; });
  if (--c.pinging == 0) {
    c.keep_alive = c.keep_alive_wanted();
    ngtcp2_conn_set_keep_alive_timeout(c.conn, c.keep_alive);
    c.arm_timer();
  }
  return heard && !gone(c);
}

std::chrono::nanoseconds detail::conn_quiet_for(const Connection::Impl& impl) {
  auto& c = impl.c();
  std::lock_guard lk(c.ep->mu);
  auto now = detail::now_ts();
  return std::chrono::nanoseconds(now > c.heard_at ? now - c.heard_at : 0);
}

std::uint64_t detail::conn_stream_bytes_in(const Connection::Impl& impl) {
  auto& c = impl.c();
  std::lock_guard lk(c.ep->mu);
  return c.stream_in;
}

Clock::time_point detail::conn_began(const Connection::Impl& impl) {
  auto& c = impl.c();
  std::lock_guard lk(c.ep->mu);
  return detail::to_time_point(c.begun_at);
}

std::chrono::nanoseconds detail::conn_pto(const Connection::Impl& impl) {
  auto& c = impl.c();
  std::lock_guard lk(c.ep->mu);
  return std::chrono::nanoseconds(c.conn ? ngtcp2_conn_get_pto(c.conn) : 0);
}

std::uint64_t detail::send_id(const SendStream::Impl& impl) { return static_cast<std::uint64_t>(impl.s->id); }

namespace {

// Whether a stream none of whose bytes were acknowledged for `stall` is held by the path
// (it still moves) rather than by the peer: bytes of it are out unacknowledged, or flow
// control leaves room for what it has yet to send, and the peer was heard lately enough.
bool held_by_path(const ConnCore& c, const StreamCore& s, std::chrono::nanoseconds stall) {
  if (gone(c) || !c.conn || s.send_shut) return false;
  const bool out = s.handed > s.acked;
  const bool room = s.handed < s.written && ngtcp2_conn_get_max_stream_data_left(c.conn, s.id) > 0 &&
                    ngtcp2_conn_get_max_data_left(c.conn) > 0;
  const bool end_due = s.fin_wanted && !s.fin_sent && s.handed == s.written;
  const auto now = detail::now_ts();
  const auto quiet = std::chrono::nanoseconds(now > c.heard_at ? now - c.heard_at : 0);
  return !write_stalls(out || room || end_due, quiet, stall, std::chrono::nanoseconds(ngtcp2_conn_get_pto(c.conn)));
}

// Waits until `ready`, for as long as the peer keeps acknowledging the stream's bytes or
// the path holds them: false once none was acknowledged for `stall` (none: no such
// bound) while the peer held them back, or `deadline` passed. `taken`, where set, is told
// (with the lock let go) each time more was acknowledged or a stall passed on the path.
bool wait_taken(ConnCore& c, StreamCore& s, std::unique_lock<std::mutex>& lk, Deadline deadline,
                std::optional<std::chrono::nanoseconds> stall, const std::function<bool()>& ready,
                const std::function<void()>* taken = nullptr) {
  auto seen = s.acked;
  auto since = Clock::now();
  for (;;) {
    auto until = deadline;
    if (stall && since + *stall < until) until = since + *stall;
    c.ep->wait_for(lk, s.cv, until, [&] { return ready() || s.acked != seen; });
    const bool moved = s.acked != seen;
    const bool on_path = !moved && !ready() && stall && Clock::now() < deadline && held_by_path(c, s, *stall);
    if ((moved || on_path) && taken && *taken) {
      lk.unlock();
      (*taken)();
      lk.lock();
    }
    if (ready()) return true;
    if (!moved && !on_path) return false;
    seen = s.acked;
    since = Clock::now();
  }
}

Result<void> write_taken(SendStream::Impl& impl, std::span<const std::uint8_t> bytes, Deadline deadline,
                         std::optional<std::chrono::nanoseconds> stall, const std::function<void()>* taken = nullptr) {
  auto& c = *impl.conn->core;
  auto& s = *impl.s;
  std::unique_lock lk(c.ep->mu);
  std::size_t off = 0;
  while (off < bytes.size()) {
    if (gone(c)) return std::unexpected(closed_error(c));
    if (s.peer_stopped) return std::unexpected(Error{Error::Kind::Reset, "stream stopped by peer"});
    if (s.send_shut) return std::unexpected(Error{Error::Kind::Closed, "stream was reset"});
    if (s.fin_wanted) return std::unexpected(Error{Error::Kind::Invalid, "stream already finished"});
    std::uint64_t inflight = s.written - s.acked;
    if (inflight < detail::kSendBuffer) {
      std::size_t n = static_cast<std::size_t>(
          std::min<std::uint64_t>(bytes.size() - off, detail::kSendBuffer - inflight));
      while (n > 0) {
        std::size_t piece = std::min<std::size_t>(n, 64 * 1024);
        s.chunks.emplace_back(bytes.begin() + off, bytes.begin() + off + piece);
        s.written += piece;
        off += piece;
        n -= piece;
      }
      // The writer sends it itself: no worker has to wake for it.
      c.flush_now();
      continue;
    }
    auto room = [&] { return s.written - s.acked < detail::kSendBuffer || gone(c) || s.send_shut; };
    if (!wait_taken(c, s, lk, deadline, stall, room, taken)) return std::unexpected(timed_out("write"));
  }
  return {};
}

}  // namespace

Result<void> detail::send_write_all(SendStream::Impl& impl, std::span<const std::uint8_t> bytes, Deadline deadline) {
  return write_taken(impl, bytes, deadline, std::nullopt);
}

Result<void> detail::send_write_while_taken(SendStream::Impl& impl, std::span<const std::uint8_t> bytes,
                                            std::chrono::nanoseconds stall, const std::function<void()>& taken) {
  return write_taken(impl, bytes, Deadline::max(), stall, &taken);
}

Result<std::uint64_t> detail::send_wait_taken(SendStream::Impl& impl, std::uint64_t at_most,
                                              std::chrono::nanoseconds stall, const std::function<void()>& taken) {
  auto& c = *impl.conn->core;
  auto& s = *impl.s;
  std::unique_lock lk(c.ep->mu);
  auto left = [&] { return s.written - std::min(s.acked, s.written); };
  auto done = [&] { return left() <= at_most || gone(c) || s.send_shut; };
  if (!wait_taken(c, s, lk, Deadline::max(), stall, done, &taken)) return std::unexpected(timed_out("write"));
  if (left() <= at_most) return left();
  if (s.peer_stopped) return std::unexpected(Error{Error::Kind::Reset, "stream stopped by peer"});
  if (s.send_shut) return std::unexpected(Error{Error::Kind::Closed, "stream was reset"});
  return std::unexpected(closed_error(c));
}

bool detail::send_sent_whole(const SendStream::Impl& impl) {
  auto& c = *impl.conn->core;
  const auto& s = *impl.s;
  std::lock_guard lk(c.ep->mu);
  return s.fin_wanted && ((s.fin_sent && s.handed == s.written) || s.acked >= s.written);
}

void detail::send_set_urgent(SendStream::Impl& impl) {
  std::lock_guard lk(impl.conn->core->ep->mu);
  impl.s->urgent = true;
  impl.conn->core->had_urgent = true;
}

Result<void> detail::send_finish(SendStream::Impl& impl) {
  auto& c = *impl.conn->core;
  auto& s = *impl.s;
  std::lock_guard lk(c.ep->mu);
  if (s.peer_stopped) return std::unexpected(Error{Error::Kind::Reset, "stream stopped by peer"});
  if (s.send_shut) return std::unexpected(Error{Error::Kind::Closed, "stream was reset"});
  if (gone(c)) {
    // The peer's application closed the connection once it had been sent all that was
    // written here (a write goes out before write_all returns): the end it was to be
    // told of has come for it anyway, so there is nothing to refuse.
    bool sent_all = s.handed == s.written && !s.fin_wanted;
    if (!(sent_all && c.close_info && c.close_info->cause == CloseInfo::Cause::PeerApplication))
      return std::unexpected(closed_error(c));
  }
  s.fin_wanted = true;
  c.flush_now();
  return {};
}

void detail::send_reset(SendStream::Impl& impl, std::uint64_t code) {
  auto& c = *impl.conn->core;
  auto& s = *impl.s;
  std::lock_guard lk(c.ep->mu);
  // A stream whose end went out may still be cut while the peer lacks some of it.
  if (s.send_shut || gone(c) || (s.fin_sent && s.acked >= s.written)) return;
  s.send_shut = true;
  s.reset_code = code;
  c.touch(impl.s);
  c.flush_now();
}

SendStream::Impl::~Impl() {
  auto c = conn->core;
  auto st = s;
  asio::post(c->ep->strand, [c, st] {
    std::lock_guard lk(c->ep->mu);
    // Dropped unfinished: the peer learns the stream will not complete.
    if (!st->fin_wanted && !st->send_shut && !st->closed && c->state == ConnCore::State::Open) {
      st->send_shut = true;
      st->reset_code = 0;
      c->touch(st);
      c->flush();
    }
    c->ep->wake();
  });
}

std::uint64_t detail::recv_id(const RecvStream::Impl& impl) { return static_cast<std::uint64_t>(impl.s->id); }

Result<std::optional<Bytes>> detail::recv_read_chunk(RecvStream::Impl& impl, std::size_t max, Deadline deadline) {
  auto& c = *impl.conn->core;
  auto& s = *impl.s;
  std::unique_lock lk(c.ep->mu);
  for (;;) {
    if (s.unread > 0 && max > 0) return std::optional<Bytes>(take_chunk(c, s, max));
    if (s.recv_fin) return std::optional<Bytes>();
    if (s.peer_reset) {
      return std::unexpected(Error{Error::Kind::Reset, "stream reset by peer: " + std::to_string(*s.peer_reset)});
    }
    if (s.read_stopped) return std::unexpected(Error{Error::Kind::Closed, "stream was stopped"});
    if (gone(c)) return std::unexpected(closed_error(c));
    if (!c.ep->wait_for(lk, s.cv, deadline, [&] { return readable(c, s); })) return std::unexpected(timed_out("read"));
  }
}

Result<void> detail::recv_read_exact(RecvStream::Impl& impl, std::span<std::uint8_t> out, Deadline deadline) {
  auto& c = *impl.conn->core;
  auto& s = *impl.s;
  std::unique_lock lk(c.ep->mu);
  std::size_t got = 0;
  for (;;) {
    got += take(c, s, out.data() + got, out.size() - got);
    if (got == out.size()) return {};
    if (s.recv_fin) {
      return std::unexpected(Error{Error::Kind::Finished, "stream finished after " + std::to_string(got) + " of " +
                                                              std::to_string(out.size()) + " bytes"});
    }
    if (s.peer_reset) {
      return std::unexpected(Error{Error::Kind::Reset, "stream reset by peer: " + std::to_string(*s.peer_reset)});
    }
    if (s.read_stopped) return std::unexpected(Error{Error::Kind::Closed, "stream was stopped"});
    if (gone(c)) return std::unexpected(closed_error(c));
    if (!c.ep->wait_for(lk, s.cv, deadline, [&] { return readable(c, s); })) return std::unexpected(timed_out("read"));
  }
}

Result<Bytes> detail::recv_read_to_end(RecvStream::Impl& impl, std::size_t limit, Deadline deadline) {
  auto& c = *impl.conn->core;
  auto& s = *impl.s;
  std::unique_lock lk(c.ep->mu);
  Bytes all;
  for (;;) {
    if (s.unread > 0) {
      if (all.size() + s.unread > limit) {
        return std::unexpected(Error{Error::Kind::TooLarge, "stream longer than " + std::to_string(limit) + " bytes"});
      }
      std::size_t at = all.size();
      all.resize(at + s.unread);
      take(c, s, all.data() + at, all.size() - at);
      continue;
    }
    if (s.recv_fin) return all;
    if (s.peer_reset) {
      return std::unexpected(Error{Error::Kind::Reset, "stream reset by peer: " + std::to_string(*s.peer_reset)});
    }
    if (s.read_stopped) return std::unexpected(Error{Error::Kind::Closed, "stream was stopped"});
    if (gone(c)) return std::unexpected(closed_error(c));
    if (!c.ep->wait_for(lk, s.cv, deadline, [&] { return readable(c, s); })) return std::unexpected(timed_out("read"));
  }
}

void detail::recv_pace(RecvStream::Impl& impl) {
  auto& c = *impl.conn->core;
  std::lock_guard lk(c.ep->mu);
  impl.s->paced = true;
}

void detail::recv_grant(RecvStream::Impl& impl, std::uint64_t n) {
  auto& c = *impl.conn->core;
  auto& s = *impl.s;
  std::lock_guard lk(c.ep->mu);
  n = std::min(n, s.withheld);
  if (n == 0) return;
  s.withheld -= n;
  s.to_extend += n;
  s.unflushed_credit += n;
  flush_credit(c, s);
}

void detail::recv_stop(RecvStream::Impl& impl, std::uint64_t code) {
  auto& c = *impl.conn->core;
  auto& s = *impl.s;
  std::lock_guard lk(c.ep->mu);
  if (s.read_stopped || s.recv_fin || s.peer_reset) return;
  s.read_stopped = true;
  s.stop_code = code;
  c.buffered -= s.unread;
  c.conn_extend += s.unread;
  s.unread = 0;
  s.rfront = 0;
  s.rbuf.clear();
  c.touch(impl.s);
  c.flush_now();
}

RecvStream::Impl::~Impl() {
  auto c = conn->core;
  auto st = s;
  asio::post(c->ep->strand, [c, st] {
    std::lock_guard lk(c->ep->mu);
    // Nobody will read what is left: it no longer counts, and the peer may stop.
    if (!st->read_stopped && !st->recv_fin && !st->peer_reset && !st->closed &&
        c->state == ConnCore::State::Open) {
      st->stop_code = 0;
    }
    st->read_stopped = true;
    c->buffered -= st->unread;
    c->conn_extend += st->unread;
    st->unread = 0;
    st->rbuf.clear();
    if (c->state == ConnCore::State::Open) c->flush();
    c->ep->wake();
  });
}

}  // namespace qel::net::quic
