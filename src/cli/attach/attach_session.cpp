#include "cli/attach/attach_session.hpp"

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <variant>

#include "cli/attach/attach_ceremony.hpp"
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

AttachSessionEnd rc_session(const SessionCall& c) {
  using clock = std::chrono::steady_clock;
  using namespace std::chrono_literals;
  client::BrokerClient& b = *c.broker;
  const auto start = clock::now();
  bool no_event = true;
  std::uint64_t next_seq = 0;
  bool painted = false;
  std::optional<platform::term::WinSize> sent_size;
  std::optional<platform::term::WinSize> seen_size;
  ModeScanner scanner;
  wire::ndjson::AttachRecordDecoder records;  // a fresh call starts with no pending bytes
  std::optional<CeremonyView> view;
  const int fd = c.out_fd;
  // Output waits here while more of it is ready, so that a flood is painted in a few
  // large writes rather than one per piece; anything else written goes after it.
  std::string painting;
  auto flush = [&] {
    if (painting.empty()) return true;
    bool ok = platform::term::write_all(fd, painting);
    painting.clear();
    return ok;
  };
  auto put = [&](std::string_view bytes) { return flush() && platform::term::write_all(fd, bytes); };

  // One output record; none to go on.
  auto on_output = [&](std::uint64_t seq, const std::string& data) -> std::optional<End> {
    if (seq < next_seq) return std::nullopt;
    scanner.scan(data, *c.modes);
    painting += data;
    if ((view || painting.size() >= kPaintBatch) && !flush())
      return failed("write: " + std::string(std::strerror(errno)));
    if (view) {
      auto sz = panel_size();
      if (!put(paint_ceremony_panel(*view, sz.rows, sz.cols)))
        return failed("ceremony repaint: " + std::string(std::strerror(errno)));
    }
    painted = true;
    next_seq = seq + 1;
    return std::nullopt;
  };
  auto on_size = [&](std::uint16_t rows, std::uint16_t cols) {
    platform::term::WinSize s{rows, cols};
    if (seen_size && *seen_size == s) return;
    seen_size = s;
    auto local = platform::term::window_size();
    if (!local || *local == s) return;
    (void)put("\r\n[viewing " + std::to_string(cols) + "x" + std::to_string(rows) + " — your terminal is " +
              std::to_string(local->cols) + "x" + std::to_string(local->rows) + "]\r\n");
  };
  auto on_record = [&](wire::msg::AttachRecord& rec) -> std::optional<End> {
    return std::visit(
        proto::Overload{
            [&](am::Output& o) -> std::optional<End> {
              auto d = o.data_b64.decode();
              if (!d) return failed("decode output: " + d.error());
              return on_output(o.seq, *d);
            },
            [&](am::Size& s) -> std::optional<End> {
              on_size(s.rows, s.cols);
              return std::nullopt;
            },
            [&](am::Exit& e) -> std::optional<End> { return End{K::Exited, e.code, {}}; },
            [&](am::Notice& n) -> std::optional<End> {
              if (n.refused) return End{K::Refused, std::nullopt, wire::refusal::surface_of(n.text)};
              (void)put("\r\n[" + n.text + "]\r\n");
              return std::nullopt;
            },
            [&](am::ClientPolicy& p) -> std::optional<End> {
              c.advisory->take_policies(std::move(p.policies));
              return std::nullopt;
            },
            [&](am::Displaced& d) -> std::optional<End> { return End{K::Displaced, std::nullopt, d.by}; },
            [&](am::SealCeremony& s) -> std::optional<End> {
              if (!c.control) return std::nullopt;
              std::string w;
              auto v = ceremony_open(b, c.link, s, w);
              (void)put(w);
              if (!v) return failed(v.error());
              view = std::move(*v);
              return std::nullopt;
            },
            [&](am::SealCeremonyResult& r) -> std::optional<End> {
              if (!view || view->ceremony_id != r.ceremony_id) return std::nullopt;
              auto o = ceremony_result(*view, r);
              (void)put(o.write);
              if (o.close) view.reset();
              return std::nullopt;
            },
            [&](auto&) -> std::optional<End> { return std::nullopt; },
        },
        rec.v);
  };
  const bool session_mode = c.link.mode == AttachLink::Mode::Session;
  auto on_event = [&](client::BrokerInbound& ev) -> std::optional<End> {
    using namespace wire::msg;
    if (auto* d = std::get_if<client::InboundStreamData>(&ev)) {
      if (session_mode || d->event.stream_id != c.link.id) return std::nullopt;
      for (auto& rec : records.decode(d->data))
        if (auto end = on_record(rec)) return end;
      return std::nullopt;
    }
    if (auto* e = std::get_if<NetStreamEof>(&ev)) {
      if (session_mode || e->stream_id != c.link.id) return std::nullopt;
      return End{painted ? K::StreamEnded : K::EndedWithoutOutput, std::nullopt, {}};
    }
    if (auto* e = std::get_if<ErrorEvent>(&ev)) return failed(e->message);
    if (!session_mode) return std::nullopt;
    if (auto* o = std::get_if<client::InboundOutput>(&ev)) {
      if (o->event.session_id != c.link.id) return std::nullopt;
      return on_output(o->event.seq, o->data);
    }
    if (auto* s = std::get_if<SizeEvent>(&ev)) {
      if (s->session_id == c.link.id) on_size(s->rows, s->cols);
      return std::nullopt;
    }
    if (auto* x = std::get_if<ExitEvent>(&ev)) {
      if (x->session_id != c.link.id) return std::nullopt;
      return End{K::Exited, x->code, {}};
    }
    if (auto* d = std::get_if<DisplacedEvent>(&ev)) {
      if (d->session_id != c.link.id) return std::nullopt;
      return End{K::Displaced, std::nullopt, d->by};
    }
    if (auto* v = std::get_if<ViewerEvictedEvent>(&ev)) {
      if (v->session_id != c.link.id) return std::nullopt;
      return End{painted ? K::StreamEnded : K::EndedWithoutOutput, std::nullopt, {}};
    }
    if (auto* o = std::get_if<SealCeremonyOpenEvent>(&ev)) {
      if (o->session_id != c.link.id) return std::nullopt;
      AttachRecord rec{am::SealCeremony{o->ceremony_id, o->content_b64, o->subnet, o->destination,
                                        o->payload_to_sign_b64, o->fido2_node, o->offer_enroll}};
      return on_record(rec);
    }
    if (auto* r = std::get_if<SealCeremonyResultEvent>(&ev)) {
      if (r->session_id != c.link.id) return std::nullopt;
      AttachRecord rec{am::SealCeremonyResult{r->ceremony_id, r->outcome, r->detail}};
      return on_record(rec);
    }
    return std::nullopt;
  };

  // Woken by a key or a broker frame, whichever comes first, in one poll over the
  // terminal, the broker's socket and a wake for sources read on other threads; the
  // bound keeps the advisory and the window size looked at as before.
  auto wake = std::make_shared<platform::chan::Wake>(platform::chan::Wake::Pollable{});
  if (c.input) c.input->set_wake(wake);
  b.set_wake(wake);
  struct Unhook {
    InputReceiver* in;
    client::BrokerClient* b;
    ~Unhook() {
      if (in) in->set_wake(nullptr);
      b->set_wake(nullptr);
    }
  } unhook{c.input, &b};

  if (c.early) {
    while (!c.early->empty()) {
      auto ev = std::move(c.early->front());
      c.early->pop_front();
      no_event = false;
      auto end = on_event(ev);
      if (!flush()) return failed("write: " + std::string(std::strerror(errno)));
      if (end) return *end;
    }
  }

  // A read that failed: the end it means, or none when nothing was there yet.
  auto read_end = [&](const platform::IoError& e) -> std::optional<End> {
    auto k = e.kind;
    if (k == IoKind::TimedOut || k == IoKind::WouldBlock) return std::nullopt;
    if (k == IoKind::ConnectionReset || k == IoKind::ConnectionAborted || k == IoKind::BrokenPipe ||
        k == IoKind::UnexpectedEof)
      return End{K::ConnectionLost, std::nullopt, {}};
    return failed("read event: " + e.text);
  };

  // One input from the user; none to go on.
  auto on_input = [&](AttachInput& in) -> std::optional<End> {
    if (in.kind == AttachInput::Kind::Detach) {
      send_finish(b, c.link);
      return End{K::Detached, std::nullopt, {}};
    }
    if (!c.control) return std::nullopt;
    if (view) {
      auto o = ceremony_keys(b, c.link, *view, in.bytes);
      if (!o) return failed(o.error());
      (void)put(o->write);
      if (o->close) view.reset();
      return std::nullopt;
    }
    auto op = c.ops->fetch_add(1);
    if (auto r = send_input(b, c.link, in.bytes, op); !r) return failed("send input: " + r.error());
    return std::nullopt;
  };
  // What the user typed since the last look: from the terminal when `ready` (or what
  // it held back, once its time is up), or what the channel has queued.
  auto take_keys = [&](bool ready) -> std::optional<End> {
    if (c.keys) {
      std::vector<AttachInput> got;
      if (ready) got = c.keys->read_ready();
      if (auto h = c.keys->hold_until(); h && clock::now() >= *h) {
        auto held = c.keys->give_up_held();
        for (auto& in : held) got.push_back(std::move(in));
      }
      for (auto& in : got)
        if (auto end = on_input(in)) return end;
      return std::nullopt;
    }
    if (!c.input) return std::nullopt;
    for (;;) {
      std::optional<AttachInput> in;
      auto w = c.input->recv_until(clock::now(), in);
      if (w == InputReceiver::Wait::Empty) return std::nullopt;
      if (w == InputReceiver::Wait::Closed) in = AttachInput::detach();
      if (auto end = on_input(*in)) return end;
    }
  };
  // Nothing was ready: waits for the terminal, the socket or the wake, up to the
  // bound; whether the terminal is what woke it.
  auto wait = [&]() -> bool {
    auto until = clock::now() + 40ms;
    if (c.keys)
      if (auto h = c.keys->hold_until()) until = std::min(until, *h);
    struct pollfd fds[3];
    nfds_t n = 0;
    fds[n++] = {wake->fd(), POLLIN, 0};
    const int key_fd = c.keys && !c.keys->ended() ? c.keys->fd() : -1;
    if (key_fd >= 0) fds[n++] = {key_fd, POLLIN, 0};
    if (b.poll_fd() >= 0) fds[n++] = {b.poll_fd(), POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - clock::now()).count();
    if (left < 0 || b.frame_buffered()) left = 0;
    struct timespec ts {static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
    int r = ::ppoll(fds, n, &ts, nullptr);
    (void)wake->take();
    return r > 0 && key_fd >= 0 && fds[1].revents != 0;
  };

  bool keys_ready = false;
  for (;;) {
    if (!view) {
      if (auto line = advisory_step(*c.advisory)) {
        if (!put(*line)) return failed("client advisory: " + std::string(std::strerror(errno)));
      }
    }
    if (c.control) {
      if (auto sz = platform::term::window_size()) {
        if (!sent_size || *sent_size != *sz) {
          (void)send_resize(b, c.link, sz->rows, sz->cols);
          sent_size = sz;
        }
      }
    }
    if (auto end = take_keys(keys_ready)) return *end;
    keys_ready = false;
    auto ev = b.await_reply(clock::now());
    if (!ev) {
      if (auto end = read_end(ev.error())) return *end;
      if (no_event && clock::now() - start >= c.no_event_limit) return End{K::NoResponse, std::nullopt, {}};
      keys_ready = wait();
      continue;
    }
    no_event = false;
    auto end = on_event(*ev);
    // Whatever else is ready joins the same paint, up to a batch: keys and the
    // window size are looked at again between batches.
    while (!end && !painting.empty() && painting.size() < kPaintBatch) {
      auto more = b.await_reply(clock::now());
      if (!more) {
        end = read_end(more.error());
        break;
      }
      end = on_event(*more);
    }
    if (!flush()) return failed("write: " + std::string(std::strerror(errno)));
    if (end) return *end;
    keys_ready = c.keys && c.keys->ready_now();
  }
}

}  // namespace qel::cli::rc
