#include "cli/attach/attach_session.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <variant>

#include "cli/attach/attach_ceremony.hpp"
#include "cli/core/output.hpp"
#include "platform/chan.hpp"
#include "platform/term_raw.hpp"
#include "proto/overload.hpp"
#include "wire/local/attach_record.hpp"
#include "wire/mesh/attach_lines.hpp"
#include "wire/mesh/refusal.hpp"

namespace qel::cli::rc {

namespace {

using End = AttachSessionEnd;
using K = AttachSessionEnd::Kind;
namespace am = wire::msg::attach;
using platform::IoKind;

End failed(std::string t) { return End{K::Failed, std::nullopt, std::move(t)}; }

// The most output painted in one write.
constexpr std::size_t kPaintBatch = 128 * 1024;

}  // namespace

PrivateMode parse_private_mode(std::string_view s) {
  PrivateMode m;
  const char lead[] = {'\x1b', '[', '?'};
  for (std::size_t i = 0; i < 3; ++i) {
    if (i >= s.size()) {
      m.kind = PrivateMode::Kind::Incomplete;
      return m;
    }
    if (s[i] != lead[i]) return m;
  }
  std::uint32_t cur = 0;
  bool digits = false;
  for (std::size_t i = 3; i < s.size(); ++i) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      cur = std::min<std::uint32_t>(cur * 10 + static_cast<std::uint32_t>(c - '0'), 65535);
      digits = true;
    } else if (c == ';') {
      m.params.push_back(cur);
      cur = 0;
      digits = false;
    } else if (c == 'h' || c == 'l') {
      if (digits) m.params.push_back(cur);
      m.kind = PrivateMode::Kind::Complete;
      m.len = i + 1;
      m.set = c == 'h';
      return m;
    } else {
      m.params.clear();
      return m;
    }
  }
  m.params.clear();
  m.kind = PrivateMode::Kind::Incomplete;
  return m;
}

void ModeScanner::scan(std::string_view chunk, MouseModes& modes) {
  if (tail_.empty() && chunk.find('\x1b') == std::string_view::npos) return;
  std::string all = tail_ + std::string(chunk);
  tail_.clear();
  std::string_view s(all);
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '\x1b') {
      ++i;
      continue;
    }
    auto m = parse_private_mode(s.substr(i));
    if (m.kind == PrivateMode::Kind::Complete) {
      for (auto p : m.params) {
        if (p == 1000 || p == 1002 || p == 1003) modes.reporting.store(m.set, std::memory_order_relaxed);
        if (p == 1006) modes.sgr.store(m.set, std::memory_order_relaxed);
      }
      i += m.len;
    } else if (m.kind == PrivateMode::Kind::Incomplete) {
      if (s.size() - i <= 32) tail_ = std::string(s.substr(i));
      return;
    } else {
      ++i;
    }
  }
}

namespace {

using clock = std::chrono::steady_clock;
// An end of the session, or none to go on.
using Step = std::optional<End>;

// One attached session: what its steps share, from the first event replayed to the end.
class Session {
 public:
  explicit Session(const SessionCall& c);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  End run();

 private:
  bool flush();
  bool put(std::string_view bytes);
  static End failed_errno(std::string_view what) { return failed(std::string(what) + ": " + std::strerror(errno)); }

  Step on_output(std::uint64_t seq, const std::string& data, bool sync);
  void close_view();
  void resize(platform::term::WinSize sz);
  void on_size(std::uint16_t rows, std::uint16_t cols);
  Step on_record(wire::msg::AttachRecord& rec);
  Step on_event(client::BrokerInbound& ev);
  Step on_stream_event(client::BrokerInbound& ev);
  Step on_session_event(client::BrokerInbound& ev);
  Step read_end(const platform::IoError& e) const;
  Step replay_early();
  Step paint_ready(client::BrokerInbound& first);

  Step on_input(AttachInput& in);
  Step take_keys(bool ready);
  Step look_around();
  bool wait();

  const SessionCall& c_;
  client::BrokerClient& b_;
  const bool session_mode_;
  const clock::time_point start_ = clock::now();
  bool no_event_ = true;
  std::uint64_t next_seq_ = 0;
  bool painted_ = false;
  // A stream's records carry no repaint mark: after a resize this side sent, the first
  // output below what was painted is the serving broker's repaint of the whole screen.
  bool repaint_asked_ = false;
  bool answered_ = false;      // the session sent output or its size: it is live
  bool input_closed_ = false;  // the input closed before the session answered
  std::optional<platform::term::WinSize> sent_size_;
  std::optional<platform::term::WinSize> seen_size_;
  ModeScanner scanner_;
  wire::ndjson::AttachRecordDecoder records_;  // a fresh call starts with no pending bytes
  std::optional<CeremonyView> view_;
  // Output waits here while more of it is ready, so that a flood is painted in a few
  // large writes rather than one per piece; anything else written goes after it.
  std::string painting_;
  // Woken by a key or a broker frame, whichever comes first, in one poll over the
  // terminal, the broker's socket and a wake for sources read on other threads.
  std::shared_ptr<platform::chan::Wake> wake_;
};

Session::Session(const SessionCall& c)
    : c_(c),
      b_(*c.broker),
      session_mode_(c.link.mode == AttachLink::Mode::Session),
      wake_(std::make_shared<platform::chan::Wake>(platform::chan::Wake::Pollable{})) {
  if (c_.input) c_.input->set_wake(wake_);
  b_.set_wake(wake_);
}

Session::~Session() {
  if (c_.input) c_.input->set_wake(nullptr);
  b_.set_wake(nullptr);
}

bool Session::flush() {
  if (painting_.empty()) return true;
  bool ok = platform::term::write_all(c_.out_fd, painting_);
  painting_.clear();
  return ok;
}

bool Session::put(std::string_view bytes) { return flush() && platform::term::write_all(c_.out_fd, bytes); }

Step Session::on_output(std::uint64_t seq, const std::string& data, bool sync) {
  answered_ = true;
  // The input closed before this first answer: the session is live, so its detach
  // stands now, before any painting that a terminal which stopped reading would hold.
  if (input_closed_) {
    auto detach = AttachInput::detach();
    return on_input(detach);
  }
  // A repaint of the whole screen stands on its own, even at a sequence already painted.
  if (seq < next_seq_ && !sync) return std::nullopt;
  scanner_.scan(data, *c_.modes);
  painting_ += data;
  if ((view_ || painting_.size() >= kPaintBatch) && !flush()) return failed_errno("write");
  if (view_) {
    auto sz = panel_size();
    if (!put(paint_ceremony_panel(*view_, sz.rows, sz.cols))) return failed_errno("ceremony repaint");
  }
  painted_ = true;
  next_seq_ = std::max(next_seq_, seq + 1);
  return std::nullopt;
}

// The panel's rows were blanked over the session's own: a resize at the size it has
// brings the session's screen back as the broker holds it.
void Session::close_view() {
  view_.reset();
  auto sz = platform::term::window_size();
  if (!sz && sent_size_) sz = sent_size_;
  if (!sz) return;
  resize(*sz);
}

void Session::resize(platform::term::WinSize sz) {
  if (send_resize(b_, c_.link, sz.rows, sz.cols) && !session_mode_) repaint_asked_ = true;
  sent_size_ = sz;
}

void Session::on_size(std::uint16_t rows, std::uint16_t cols) {
  answered_ = true;
  platform::term::WinSize s{rows, cols};
  if (seen_size_ && *seen_size_ == s) return;
  seen_size_ = s;
  auto local = platform::term::window_size();
  if (!local || *local == s) return;
  (void)put("\r\n[viewing " + std::to_string(cols) + "x" + std::to_string(rows) + " — your terminal is " +
            std::to_string(local->cols) + "x" + std::to_string(local->rows) + "]\r\n");
}

Step Session::on_record(wire::msg::AttachRecord& rec) {
  return std::visit(
      proto::Overload{
          [&](am::Output& o) -> Step {
            auto d = o.data_b64.decode();
            if (!d) return failed("decode output: " + d.error());
            const bool repaint = repaint_asked_ && painted_ && o.seq < next_seq_;
            if (repaint) repaint_asked_ = false;
            return on_output(o.seq, *d, repaint);
          },
          [&](am::Size& s) -> Step {
            on_size(s.rows, s.cols);
            return std::nullopt;
          },
          [&](am::Exit& e) -> Step { return End{K::Exited, e.code, {}}; },
          [&](am::Notice& n) -> Step {
            if (n.refused) return End{K::Refused, std::nullopt, wire::refusal::surface_of(n.text)};
            (void)put("\r\n[" + shown_text(n.text) + "]\r\n");
            return std::nullopt;
          },
          [&](am::ClientPolicy& p) -> Step {
            c_.advisory->take_policies(std::move(p.policies));
            return std::nullopt;
          },
          [&](am::Displaced& d) -> Step { return End{K::Displaced, std::nullopt, d.by}; },
          [&](am::SealCeremony& s) -> Step {
            if (!c_.control) return std::nullopt;
            std::string w;
            auto v = ceremony_open(b_, c_.link, s, w);
            (void)put(w);
            if (!v) return failed(v.error());
            view_ = std::move(*v);
            return std::nullopt;
          },
          [&](am::SealCeremonyResult& r) -> Step {
            if (!view_ || view_->ceremony_id != r.ceremony_id) return std::nullopt;
            auto o = ceremony_result(*view_, r);
            (void)put(o.write);
            if (o.close) close_view();
            return std::nullopt;
          },
          [&](auto&) -> Step { return std::nullopt; },
      },
      rec.v);
}

Step Session::on_event(client::BrokerInbound& ev) {
  if (auto* e = std::get_if<wire::msg::ErrorEvent>(&ev)) return failed(e->message);
  return session_mode_ ? on_session_event(ev) : on_stream_event(ev);
}

// An attach over a mesh stream: its records, then its end.
Step Session::on_stream_event(client::BrokerInbound& ev) {
  if (auto* d = std::get_if<client::InboundStreamData>(&ev)) {
    if (d->event.stream_id != c_.link.id) return std::nullopt;
    for (auto& rec : records_.decode(d->data))
      if (auto end = on_record(rec)) return end;
    return std::nullopt;
  }
  if (auto* e = std::get_if<wire::msg::NetStreamEof>(&ev)) {
    if (e->stream_id != c_.link.id) return std::nullopt;
    return End{painted_ ? K::StreamEnded : K::EndedWithoutOutput, std::nullopt, {}};
  }
  return std::nullopt;
}

// An attach by the broker's own subscription: its session's events, the ceremony's as
// the records they stand for.
Step Session::on_session_event(client::BrokerInbound& ev) {
  using namespace wire::msg;
  if (auto* o = std::get_if<client::InboundOutput>(&ev)) {
    if (o->event.session_id != c_.link.id) return std::nullopt;
    return on_output(o->event.seq, o->data, o->event.sync);
  }
  if (auto* s = std::get_if<SizeEvent>(&ev)) {
    if (s->session_id == c_.link.id) on_size(s->rows, s->cols);
    return std::nullopt;
  }
  if (auto* x = std::get_if<ExitEvent>(&ev)) {
    if (x->session_id != c_.link.id) return std::nullopt;
    return End{K::Exited, x->code, {}};
  }
  if (auto* d = std::get_if<DisplacedEvent>(&ev)) {
    if (d->session_id != c_.link.id) return std::nullopt;
    return End{K::Displaced, std::nullopt, d->by};
  }
  if (auto* v = std::get_if<ViewerEvictedEvent>(&ev)) {
    if (v->session_id != c_.link.id) return std::nullopt;
    return End{painted_ ? K::StreamEnded : K::EndedWithoutOutput, std::nullopt, {}};
  }
  if (auto* o = std::get_if<SealCeremonyOpenEvent>(&ev)) {
    if (o->session_id != c_.link.id) return std::nullopt;
    AttachRecord rec{am::SealCeremony{o->ceremony_id, o->content_b64, o->subnet, o->destination,
                                      o->payload_to_sign_b64, o->fido2_node, o->offer_enroll}};
    return on_record(rec);
  }
  if (auto* r = std::get_if<SealCeremonyResultEvent>(&ev)) {
    if (r->session_id != c_.link.id) return std::nullopt;
    AttachRecord rec{am::SealCeremonyResult{r->ceremony_id, r->outcome, r->detail}};
    return on_record(rec);
  }
  return std::nullopt;
}

// A read that failed: the end it means, or none when nothing was there yet.
Step Session::read_end(const platform::IoError& e) const {
  auto k = e.kind;
  if (k == IoKind::TimedOut || k == IoKind::WouldBlock) return std::nullopt;
  if (k == IoKind::ConnectionReset || k == IoKind::ConnectionAborted || k == IoKind::BrokenPipe ||
      k == IoKind::UnexpectedEof)
    return End{K::ConnectionLost, std::nullopt, {}};
  return failed("read event: " + e.text);
}

// The events read before the call, each painted as it is taken.
Step Session::replay_early() {
  if (!c_.early) return std::nullopt;
  while (!c_.early->empty()) {
    auto ev = std::move(c_.early->front());
    c_.early->pop_front();
    no_event_ = false;
    auto end = on_event(ev);
    if (!flush()) return failed_errno("write");
    if (end) return end;
  }
  return std::nullopt;
}

// An event, and whatever else is ready joining the same paint, up to a batch: keys and
// the window size are looked at again between batches.
Step Session::paint_ready(client::BrokerInbound& first) {
  no_event_ = false;
  auto end = on_event(first);
  while (!end && !painting_.empty() && painting_.size() < kPaintBatch) {
    auto more = b_.await_reply(clock::now());
    if (!more) {
      end = read_end(more.error());
      break;
    }
    end = on_event(*more);
  }
  if (!flush()) return failed_errno("write");
  return end;
}

// One input from the user; none to go on.
Step Session::on_input(AttachInput& in) {
  if (in.kind == AttachInput::Kind::Detach) {
    send_finish(b_, c_.link);
    return End{K::Detached, std::nullopt, {}};
  }
  if (!c_.control) return std::nullopt;
  if (view_) {
    auto o = ceremony_keys(b_, c_.link, *view_, in.bytes);
    if (!o) return failed(o.error());
    (void)put(o->write);
    if (o->close) close_view();
    return std::nullopt;
  }
  auto op = c_.ops->fetch_add(1);
  if (auto r = send_input(b_, c_.link, in.bytes, op); !r) return failed("send input: " + r.error());
  return std::nullopt;
}

// What the user typed since the last look: from the terminal when `ready` (or what it
// held back, once its time is up), or what the channel has queued.
Step Session::take_keys(bool ready) {
  if (c_.keys) {
    std::vector<AttachInput> got;
    if (ready) got = c_.keys->read_ready();
    if (auto h = c_.keys->hold_until(); h && clock::now() >= *h) {
      auto held = c_.keys->give_up_held();
      for (auto& in : held) got.push_back(std::move(in));
    }
    for (auto& in : got) {
      // Input that closed before the session answered is no detach yet: whether there
      // is a live session to leave running is what its first answer tells.
      if (in.kind == AttachInput::Kind::Detach && c_.keys->at_eof() && !answered_) {
        input_closed_ = true;
        continue;
      }
      if (auto end = on_input(in)) return end;
    }
    return std::nullopt;
  }
  if (!c_.input) return std::nullopt;
  for (;;) {
    std::optional<AttachInput> in;
    auto w = c_.input->recv_until(clock::now(), in);
    if (w == InputReceiver::Wait::Empty) return std::nullopt;
    if (w == InputReceiver::Wait::Closed) in = AttachInput::detach();
    if (auto end = on_input(*in)) return end;
  }
}

// The advisory's next line (not over a ceremony's panel), and the window's size to the
// session when it changed.
Step Session::look_around() {
  if (!view_) {
    if (auto line = advisory_step(*c_.advisory)) {
      if (!put(*line)) return failed_errno("client advisory");
    }
  }
  if (c_.control) {
    if (auto sz = platform::term::window_size()) {
      if (!sent_size_ || *sent_size_ != *sz) resize(*sz);
    }
  }
  return std::nullopt;
}

// Nothing was ready: waits for the terminal, the socket or the wake, up to the bound
// that keeps the advisory and the window size looked at; whether the terminal is what
// woke it.
bool Session::wait() {
  using namespace std::chrono_literals;
  auto until = clock::now() + 40ms;
  if (c_.keys)
    if (auto h = c_.keys->hold_until()) until = std::min(until, *h);
  struct pollfd fds[3];
  nfds_t n = 0;
  fds[n++] = {wake_->fd(), POLLIN, 0};
  const int key_fd = c_.keys && !c_.keys->ended() ? c_.keys->fd() : -1;
  if (key_fd >= 0) fds[n++] = {key_fd, POLLIN, 0};
  if (b_.poll_fd() >= 0) fds[n++] = {b_.poll_fd(), POLLIN, 0};
  auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - clock::now()).count();
  if (left < 0 || b_.frame_buffered()) left = 0;
  struct timespec ts {static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
  int r = ::ppoll(fds, n, &ts, nullptr);
  (void)wake_->take();
  return r > 0 && key_fd >= 0 && fds[1].revents != 0;
}

End Session::run() {
  if (auto end = replay_early()) return *end;
  bool keys_ready = false;
  for (;;) {
    if (auto end = look_around()) return *end;
    if (auto end = take_keys(keys_ready)) return *end;
    keys_ready = false;
    auto ev = b_.await_reply(clock::now());
    if (!ev) {
      if (auto end = read_end(ev.error())) return *end;
      if (no_event_ && clock::now() - start_ >= c_.no_event_limit) return End{K::NoResponse, std::nullopt, {}};
      keys_ready = wait();
      continue;
    }
    if (auto end = paint_ready(*ev)) return *end;
    if (input_closed_ && answered_) {
      auto detach = AttachInput::detach();
      return *on_input(detach);
    }
    keys_ready = c_.keys && c_.keys->ready_now();
  }
}

}  // namespace

AttachSessionEnd rc_session(const SessionCall& c) { return Session(c).run(); }

}  // namespace qel::cli::rc
