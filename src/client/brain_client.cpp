#include "client/brain_client.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>

#include <nlohmann/json.hpp>

#include "client/ipc.hpp"
#include "platform/chan.hpp"
#include "platform/result.hpp"
#include "platform/settings.hpp"
#include "proto/oneline.hpp"
#include "wire/codec/codec_util.hpp"

namespace qel::client {

using platform::IoKind;
using platform::io_error;
using namespace wire::msg;

namespace pump {
bool trace_disabled() {
  return !platform::settings::on(platform::settings::Key::PumpTrace);
}
}  // namespace pump

struct BrokerClient::SplitQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<qel::Result<wire::Envelope, IoError>> items;
  bool reader_done = false;
  bool handle_gone = false;
  std::shared_ptr<platform::chan::Wake> wake;
};

// Bytes read from the socket that are not yet handed out as frames; a frame cut by a
// deadline stays here whole for the next read.
struct BrokerClient::RecvBuffer {
  std::string bytes;
  std::size_t start = 0;
  std::optional<IoError> ended;  // the read that ended the connection, given again after

  // The whole frame at the front, or none while it is still coming.
  std::optional<std::string_view> front() const {
    if (bytes.size() - start < 4) return std::nullopt;
    auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + start);
    std::uint32_t n = (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
                      std::uint32_t(p[3]);
    if (n > ipc::max_frame) return std::string_view{};  // too large: the caller says so
    if (bytes.size() - start - 4 < n) return std::nullopt;
    return std::string_view(bytes).substr(start + 4, n);
  }
  std::uint32_t front_len() const {
    auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + start);
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
           std::uint32_t(p[3]);
  }
  void pop(std::size_t n) {
    start += 4 + n;
    if (start == bytes.size()) {
      bytes.clear();
      start = 0;
    } else if (start >= 64 * 1024 && start * 2 >= bytes.size()) {
      bytes.erase(0, start);
      start = 0;
    }
  }
};

BrokerClient::~BrokerClient() {
  if (split_) {
    {
      std::lock_guard g(split_->mu);
      split_->handle_gone = true;
    }
    // The reader owns the receiving half; shutting the socket ends its read.
    stream_.shutdown_both();
    if (reader_.joinable()) reader_.join();
  }
}

BrokerClient::BrokerClient(BrokerClient&& o) noexcept
    : active_session(o.active_session),
      presence_next(o.presence_next),
      stream_next(std::move(o.stream_next)),
      output_next_by_session(std::move(o.output_next_by_session)),
      output_next(o.output_next),
      output_first_pending(o.output_first_pending),
      stream_(std::move(o.stream_)),
      split_(std::move(o.split_)),
      polled_(std::move(o.polled_)),
      reader_(std::move(o.reader_)),
      op_timeout_(o.op_timeout_),
      opened_ms_(o.opened_ms_) {}

BrokerClient& BrokerClient::operator=(BrokerClient&& o) noexcept {
  if (this != &o) {
    this->~BrokerClient();
    new (this) BrokerClient(std::move(o));
  }
  return *this;
}

qel::Result<BrokerClient, IoError> BrokerClient::connect(std::string_view name, std::uint64_t opened_ms) {
  auto s = ipc::dial_local_server(name);
  if (!s) return std::unexpected(s.error());
  BrokerClient b;
  b.stream_ = std::move(*s);
  b.opened_ms_ = opened_ms;
  return b;
}

qel::Result<BrokerClient, IoError> BrokerClient::cold_start_pump(std::string_view name, std::uint64_t opened_ms,
                                                     std::optional<std::chrono::nanoseconds> op_timeout, bool quiet) {
  auto s = ipc::dial_local_server(name);
  if (!s) return std::unexpected(s.error());
  BrokerClient b;
  b.stream_ = *s;
  b.opened_ms_ = opened_ms;
  b.op_timeout_ = op_timeout;
  b.split_ = std::make_shared<SplitQueue>();
  platform::LocalStream rx = *s;
  b.reader_ = std::thread([q = b.split_, rx, quiet] {
    platform::set_thread_name("pump-ipc-reader");
    if (!quiet) proto::oneline::emit("PUMP_IPC_READER: spawned");
    for (;;) {
      auto r = ipc::read_envelope(rx);
      bool err = !r;
      std::shared_ptr<platform::chan::Wake> wake;
      {
        std::lock_guard g(q->mu);
        if (q->handle_gone) break;
        q->items.push_back(std::move(r));
        wake = q->wake;
      }
      q->cv.notify_all();
      if (wake) wake->poke();
      if (err) break;
    }
    std::shared_ptr<platform::chan::Wake> wake;
    {
      std::lock_guard g(q->mu);
      q->reader_done = true;
      wake = q->wake;
    }
    q->cv.notify_all();
    if (wake) wake->poke();
    if (!quiet) proto::oneline::emit("PUMP_IPC_READER: exited");
  });
  return b;
}

qel::Result<BrokerClient, IoError> BrokerClient::connect_polled(std::string_view name, std::uint64_t opened_ms,
                                                                std::optional<std::chrono::nanoseconds> op_timeout) {
  auto s = ipc::dial_local_server(name);
  if (!s) return std::unexpected(s.error());
  BrokerClient b;
  b.stream_ = std::move(*s);
  b.opened_ms_ = opened_ms;
  b.op_timeout_ = op_timeout;
  b.polled_ = std::make_shared<RecvBuffer>();
  return b;
}

bool BrokerClient::frame_buffered() const {
  if (!polled_) return false;
  if (polled_->ended) return true;
  auto f = polled_->front();
  return f.has_value();
}

bool BrokerClient::frame_waiting() const {
  if (split_) {
    std::lock_guard g(split_->mu);
    return !split_->items.empty() || split_->reader_done;
  }
  if (frame_buffered()) return true;
  pollfd p{stream_.fd(), POLLIN, 0};
  int r = 0;
  while ((r = ::poll(&p, 1, 0)) < 0 && errno == EINTR) {
  }
  return r > 0;
}

qel::Result<wire::Envelope, IoError> BrokerClient::read_polled(std::optional<Instant> deadline) {
  RecvBuffer& rb = *polled_;
  for (;;) {
    if (auto f = rb.front()) {
      std::uint32_t n = rb.front_len();
      if (n > ipc::max_frame) {
        rb.ended = io_error(IoKind::InvalidData, "frame too large: " + std::to_string(n) + " bytes");
        return std::unexpected(*rb.ended);
      }
      auto env = wire::read_envelope(*f);
      rb.pop(n);
      if (!env) return std::unexpected(io_error(IoKind::InvalidData, env.error().text()));
      return std::move(*env);
    }
    if (rb.ended) return std::unexpected(*rb.ended);
    auto timed_out = [] { return std::unexpected(read_deadline_elapsed()); };
    // A deadline already passed asks only for what is there: the read itself says.
    const bool now_only = deadline && *deadline <= std::chrono::steady_clock::now();
    if (!now_only) {
      struct pollfd p {stream_.fd(), POLLIN, 0};
      int r;
      if (deadline) {
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline - std::chrono::steady_clock::now())
                      .count();
        if (ns < 0) ns = 0;
        struct timespec ts {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        r = ::ppoll(&p, 1, &ts, nullptr);
      } else {
        r = ::ppoll(&p, 1, nullptr, nullptr);
      }
      if (r < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(platform::last_os_error());
      }
      if (r == 0) return timed_out();
    }
    // Room for the rest of the frame being read, or a good piece of the next ones.
    std::size_t want = 64 * 1024;
    if (rb.bytes.size() - rb.start >= 4) {
      std::size_t need = std::size_t{rb.front_len()} + 4 - (rb.bytes.size() - rb.start);
      if (rb.front_len() <= ipc::max_frame) want = std::max(want, need);
    }
    std::size_t have = rb.bytes.size();
    rb.bytes.resize(have + want);
    ssize_t got;
    do {
      got = ::recv(stream_.fd(), rb.bytes.data() + have, want, MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
      const int err = errno;
      rb.bytes.resize(have);
      if (err == EAGAIN || err == EWOULDBLOCK) {
        if (now_only) return timed_out();
        continue;
      }
      errno = err;
      rb.ended = platform::last_os_error();
      if (!rb.front()) return std::unexpected(*rb.ended);
      continue;
    }
    rb.bytes.resize(have + static_cast<std::size_t>(got));
    if (got == 0) rb.ended = io_error(IoKind::UnexpectedEof, "failed to fill whole buffer");
  }
}

void BrokerClient::set_wake(std::shared_ptr<platform::chan::Wake> w) {
  if (!split_) return;
  std::lock_guard g(split_->mu);
  split_->wake = std::move(w);
}

qel::Result<void, IoError> BrokerClient::send_request(std::string_view kind, proto::json::JsonValue payload) {
  return ipc::write_envelope(stream_, wire::Envelope::make(std::string(kind), std::move(payload)));
}

qel::Result<void, IoError> BrokerClient::send_requests(std::vector<wire::Envelope> envs) {
  return ipc::write_envelopes(stream_, envs);
}

qel::Result<wire::Envelope, IoError> BrokerClient::read_frame(std::optional<Instant> deadline) {
  if (polled_) return read_polled(deadline);
  if (!split_) {
    if (deadline)
      return std::unexpected(io_error(
          IoKind::Unsupported,
          "brain IPC read deadline cannot be honored on the blocking (Whole) carrier — it reads the frame "
          "inline, so a timeout would abandon a half-read frame and desync the conn. Build the client with "
          "`Brain::cold_start_pump` (the Split reader-thread carrier), which bounds every read; or pass no "
          "deadline to read unbounded on purpose"));
    return ipc::read_envelope(stream_);
  }
  std::unique_lock g(split_->mu);
  auto ready = [&] { return !split_->items.empty() || split_->reader_done; };
  if (deadline) {
    if (!split_->cv.wait_until(g, *deadline, ready) && split_->items.empty())
      return std::unexpected(read_deadline_elapsed());
  } else {
    split_->cv.wait(g, ready);
  }
  if (split_->items.empty())
    return std::unexpected(io_error(IoKind::UnexpectedEof, "brain IPC reader thread ended (conn closed)"));
  auto r = std::move(split_->items.front());
  split_->items.pop_front();
  return r;
}

namespace {

template <class T>
qel::Result<BrokerInbound, IoError> decode(const wire::Envelope& e) {
  if constexpr (wire::BareRecord<T>) {
    return BrokerInbound(T{});
  } else {
    auto r = wire::read_msg<T>(e.payload);
    if (!r) return std::unexpected(io_error(IoKind::InvalidData, r.error().text()));
    return BrokerInbound(std::move(*r));
  }
}

// The first of `Ts` whose kind the frame carries, decoded; none for another kind.
template <class... Ts>
std::optional<qel::Result<BrokerInbound, IoError>> decode_any(const wire::Envelope& e) {
  std::optional<qel::Result<BrokerInbound, IoError>> r;
  (void)((wire::is<Ts>(e) ? (r.emplace(decode<Ts>(e)), true) : false) || ...);
  return r;
}

qel::Result<std::string, IoError> bytes_of(const wire::B64& b) {
  auto d = b.decode();
  if (!d) return std::unexpected(io_error(IoKind::InvalidData, d.error()));
  return std::move(*d);
}

// A stream's data event taken straight from its payload when it has the record's
// exact shape: no second tree and no copy of the base64 text, which is most of the
// frame. Any other shape goes through the record reader for its exact error.
qel::Result<NetStreamData, proto::json::Error> read_stream_data(wire::Envelope& f) {
  auto& p = f.payload.get_mut();
  if (p.is_object() && p.size() == 3) {
    auto id = p.find("stream_id"), seq = p.find("seq"), data = p.find("data_b64");
    if (id != p.end() && seq != p.end() && data != p.end() && id->is_number_unsigned() &&
        seq->is_number_unsigned() && data->is_string())
      return NetStreamData{id->get<std::uint64_t>(), seq->get<std::uint64_t>(),
                           wire::B64{std::move(data->get_ref<std::string&>())}};
  }
  return wire::read_msg<NetStreamData>(f.payload);
}

}  // namespace

qel::Result<BrokerInbound, IoError> BrokerClient::await_reply(std::optional<Instant> deadline) {
  for (;;) {
    auto f = read_frame(deadline);
    if (!f) return std::unexpected(f.error());
    if (wire::is<OutputEvent>(*f)) {
      auto ev = wire::read_msg<OutputEvent>(f->payload);
      if (!ev) return std::unexpected(io_error(IoKind::InvalidData, ev.error().text()));
      std::uint64_t seq = ev->seq;
      if (output_next_by_session.empty()) {
        if (output_first_pending) {
          output_first_pending = false;
        } else if (seq < output_next) {
          // A repaint of the whole screen (after a resize) carries the last seq painted.
          if (!ev->sync) continue;
        } else if (seq > output_next && !ev->sync) {
          return std::unexpected(io_error(IoKind::InvalidData, "output gap: got seq " + std::to_string(seq) +
                                                                   " want " + std::to_string(output_next)));
        }
        output_next = std::max(output_next, seq + 1);
      } else {
        auto [it, fresh] = output_next_by_session.try_emplace(ev->session_id, seq);
        if (seq < it->second && !ev->sync) continue;
        it->second = std::max(it->second, seq + 1);
      }
      auto data = bytes_of(ev->data_b64);
      if (!data) return std::unexpected(data.error());
      return BrokerInbound(InboundOutput{std::move(*ev), std::move(*data)});
    }
    if (wire::is<NetStreamData>(*f)) {
      auto ev = read_stream_data(*f);
      if (!ev) return std::unexpected(io_error(IoKind::InvalidData, ev.error().text()));
      auto [it, fresh] = stream_next.try_emplace(ev->stream_id, ev->seq);
      if (ev->seq < it->second) continue;
      if (ev->seq > it->second)
        return std::unexpected(io_error(IoKind::InvalidData, "stream " + std::to_string(ev->stream_id) +
                                                                 " gap: got seq " + std::to_string(ev->seq) +
                                                                 " want " + std::to_string(it->second)));
      it->second = ev->seq + 1;
      auto data = bytes_of(ev->data_b64);
      if (!data) return std::unexpected(data.error());
      return BrokerInbound(InboundStreamData{std::move(*ev), std::move(*data)});
    }
    if (wire::is<NetPresenceEvent>(*f)) {
      auto ev = wire::read_msg<NetPresenceEvent>(f->payload);
      if (!ev) return std::unexpected(io_error(IoKind::InvalidData, ev.error().text()));
      if (presence_next) {
        if (ev->seq < *presence_next) continue;
        if (ev->seq > *presence_next)
          return std::unexpected(io_error(IoKind::InvalidData, "presence gap: got seq " + std::to_string(ev->seq) +
                                                                   " want " + std::to_string(*presence_next)));
      }
      presence_next = ev->seq + 1;
      return BrokerInbound(std::move(*ev));
    }
    auto known = decode_any<Spawned, SpawnConflict, BroughtUpReply, SealCeremonyReply, SealCeremonyOpenEvent,
                            SealCeremonyResultEvent, ExitEvent, SubscribedReply, SizeEvent, DisplacedEvent,
                            ViewerEvictedEvent, AppliedEvent, NetStatusReply, NetDialed, NetDialSubmitted,
                            NetStreamOpened, NetSent, NetStreamsReply, SessionsReply, PairJoinReply, MetMember,
                            NetStreamEof, ErrorEvent>(*f);
    if (known) return std::move(*known);
    return BrokerInbound(InboundOther{f->kind, std::move(f->payload)});
  }
}

IoError read_deadline_elapsed() { return io_error(IoKind::TimedOut, std::string(kReadDeadline) + " elapsed"); }

IoError peer_went_quiet(const IoError& timed_out) {
  return io_error(IoKind::Other,
                  "peer reply-read: no progress within budget — this feed rests; the peer's connection and its other "
                  "feeds go on (" +
                      timed_out.text + ")");
}

qel::Result<BrokerInbound, IoError> BrokerClient::read_peer_reply(std::optional<Instant> deadline) {
  auto r = await_reply(deadline);
  if (!r && r.error().kind == IoKind::TimedOut) return std::unexpected(peer_went_quiet(r.error()));
  return r;
}

std::optional<Instant> BrokerClient::op_deadline() const {
  if (!op_timeout_) return std::nullopt;
  auto now = std::chrono::steady_clock::now();
  if (*op_timeout_ > Instant::max() - now) return std::nullopt;
  return now + *op_timeout_;
}

qel::Result<Instant, IoError> BrokerClient::pump_deadline(std::string_view op) const {
  auto refuse = [&] {
    return std::unexpected(io_error(
        IoKind::Other, std::string(op) +
                           " needs a pump-mode brain (Brain::cold_start_pump): a blocking carrier cannot time out a "
                           "peer that accepts the stream and then never answers - its reads do not IGNORE a "
                           "deadline, they REFUSE one"));
  };
  if (!op_timeout_) return refuse();
  auto t = std::min<std::chrono::nanoseconds>(*op_timeout_, std::chrono::seconds(10));
  auto now = std::chrono::steady_clock::now();
  if (t > Instant::max() - now) return refuse();
  return now + t;
}

std::optional<Instant> BrokerClient::capped_deadline() const {
  if (!op_timeout_) return std::nullopt;
  auto t = std::min<std::chrono::nanoseconds>(*op_timeout_, std::chrono::seconds(10));
  return std::chrono::steady_clock::now() + t;
}

}  // namespace qel::client
