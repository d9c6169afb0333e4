// The attached-session driver against a broker of the test's own: what the session
// prints reaches the terminal whole and in order, however it is gathered into writes;
// keys typed meanwhile reach the session in order and a detach ends it.
#include <gtest/gtest.h>

#include <functional>

#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "cli/attach/attach_session.hpp"
#include "client/brain_client.hpp"
#include "client/ipc.hpp"
#include "platform/chan.hpp"
#include "platform/term_raw.hpp"
#include "support/env.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"
#include "wire/local/msg_net.hpp"
#include "wire/mesh/attach_lines.hpp"

namespace {

using namespace qel;
using namespace qel::cli::rc;
using namespace std::chrono_literals;
namespace am = wire::msg::attach;

std::string line(wire::msg::AttachRecord rec) { return wire::ndjson::encode_attach_record(rec); }

// A broker of the test's own, on a socket in a runtime directory of its own: the
// client's connection (by the pump's cold start, or polled) and the broker's end of it,
// past the hello.
struct OwnBroker {
  qel::test::TempDir tmp;
  qel::test::EnvGuard env;
  std::optional<client::BrokerClient> b;
  std::optional<platform::LocalStream> srv;
  OwnBroker(const std::string& name, bool pump) : tmp{name} {
    env.set("XDG_RUNTIME_DIR", tmp.path().string());
    platform::ignore_sigpipe();
    const std::string sock = name + ".sock";
    auto listener = client::ipc::bind_local_listener(sock);
    if (!listener) return;
    auto c = pump ? client::BrokerClient::cold_start_pump(sock, 0, 30s, true)
                  : client::BrokerClient::connect_polled(sock, 0, 30s);
    if (!c) return;
    auto s = listener->accept();
    if (!s || !client::ipc::expect_hello(*s, wire::Role::Brain)) return;
    b.emplace(std::move(*c));
    srv = *s;
  }
  bool up() const { return b && srv; }
};

// An attach over stream `stream`, painting on `out_fd`; its keys are the caller's to give.
SessionCall stream_call(client::BrokerClient& b, std::uint64_t stream, bool control, std::atomic<std::uint64_t>& ops,
                        MouseModes& modes, ClientAdvisoryState& advisory, int out_fd) {
  SessionCall call;
  call.broker = &b;
  call.link = AttachLink{AttachLink::Mode::Stream, stream, 0};
  call.ops = &ops;
  call.out_fd = out_fd;
  call.control = control;
  call.modes = &modes;
  call.advisory = &advisory;
  return call;
}

// What an attach over stream `stream` painted on a pipe read as fast as it comes, keys
// coming from a channel nobody types into, and how it ended.
struct Painted {
  AttachSessionEnd end;
  std::string shown;
};
Painted attach_on_a_pipe(client::BrokerClient& b, std::uint64_t stream, bool control) {
  Painted p;
  int pipefd[2];
  if (::pipe(pipefd) != 0) {
    ADD_FAILURE() << "pipe";
    return p;
  }
  std::thread terminal([&] {
    char buf[4096];
    for (;;) {
      auto n = ::read(pipefd[0], buf, sizeof buf);
      if (n <= 0) return;
      p.shown.append(buf, static_cast<std::size_t>(n));
    }
  });
  auto [keys, typed] = platform::chan::unbounded<AttachInput>();
  std::atomic<std::uint64_t> ops{1};
  MouseModes modes;
  auto advisory =
      ClientAdvisoryState::make(control ? wire::msg::AttachIntent::Control : wire::msg::AttachIntent::Viewer);
  auto call = stream_call(b, stream, control, ops, modes, advisory, pipefd[1]);
  call.input = &typed;
  p.end = rc_session(call);
  ::close(pipefd[1]);
  terminal.join();
  ::close(pipefd[0]);
  return p;
}

// A stream of records that floods the terminal faster than it is read (a pipe of 64 KiB
// read a little at a time), with a notice among the output and pieces that come
// again: the terminal shows each piece once, in order, the notice in its place, and
// the session ends with the code of its exit.
TEST(AttachSession, AFloodOfOutputArrivesWholeInOrderWithWhatComesBetween) {
  OwnBroker own{"qel-rcs", true};
  ASSERT_TRUE(own.up());
  auto& b = own.b;
  auto& srv = own.srv;

  constexpr std::uint64_t kStream = 7;
  constexpr int kPieces = 400;
  std::string want;
  std::thread broker([&, s = *srv] {
    std::uint64_t frame = 0;
    auto send = [&](const std::string& bytes) {
      return static_cast<bool>(client::ipc::write_envelope(s, wire::msg::net_stream_data_event(kStream, frame++, bytes)));
    };
    std::string pending;  // records share frames unevenly, as a stream's reads fall
    for (int i = 0; i < kPieces; ++i) {
      std::string piece(1000 + i * 37 % 9000, static_cast<char>('a' + i % 26));
      piece.replace(0, std::to_string(i).size(), std::to_string(i));
      pending += line({am::Output{static_cast<std::uint64_t>(i), wire::B64::of(piece)}});
      if (i % 50 == 49) pending += line({am::Output{static_cast<std::uint64_t>(i), wire::B64::of(piece)}});
      if (i == kPieces / 2) pending += line({am::Notice{"halfway", false}});
      if (i % 3 == 2) {
        if (!send(pending)) return;
        pending.clear();
      }
    }
    pending += line({am::Exit{3}});
    (void)send(pending);
  });
  for (int i = 0; i < kPieces; ++i) {
    std::string piece(1000 + i * 37 % 9000, static_cast<char>('a' + i % 26));
    piece.replace(0, std::to_string(i).size(), std::to_string(i));
    want += piece;
    if (i == kPieces / 2) want += "\r\n[halfway]\r\n";
  }

  auto [end, shown] = attach_on_a_pipe(*b, kStream, false);
  broker.join();

  EXPECT_EQ(end.kind, AttachSessionEnd::Kind::Exited) << end.text;
  EXPECT_EQ(end.code, 3);
  ASSERT_EQ(shown.size(), want.size());
  EXPECT_TRUE(shown == want) << "the terminal's bytes differ from the session's";
}

// A broker of the test's own that floods one stream with numbered pieces of output
// until the client finishes it, and keeps the keys that reach it.
struct FloodBroker {
  static constexpr std::uint64_t kStream = 9;
  platform::LocalStream s;
  std::mutex mu;
  std::condition_variable cv;
  std::string keys;
  bool finished = false;
  std::atomic<bool> stop{false};
  std::thread writer, reader;

  static std::string piece(std::uint64_t i) {
    std::string p = "<" + std::to_string(i) + ">";
    p.resize(3000, static_cast<char>('a' + i % 26));
    return p;
  }
  void start() {
    writer = std::thread([this] {
      for (std::uint64_t i = 0; !stop.load(); ++i)
        if (!client::ipc::write_envelope(
                s, wire::msg::net_stream_data_event(kStream, i, line({am::Output{i, wire::B64::of(piece(i))}}))))
          return;
    });
    reader = std::thread([this] {
      wire::ndjson::AttachRecordDecoder records;
      for (;;) {
        auto env = client::ipc::read_envelope(s);
        if (!env) return;
        if (env->kind != wire::msg::NetStreamSendReq::kind) continue;
        auto req = wire::read_msg<wire::msg::NetStreamSendReq>(env->payload);
        if (!req) continue;
        std::lock_guard g(mu);
        if (req->finish) finished = true;
        for (auto& rec : records.decode(*req->data_b64.decode()))
          if (auto* in = std::get_if<am::Input>(&rec.v)) keys += *in->data_b64.decode();
        cv.notify_all();
      }
    });
  }
  bool wait_keys(std::size_t n) {
    std::unique_lock g(mu);
    return cv.wait_for(g, 20s, [&] { return keys.size() >= n; });
  }
  ~FloodBroker() {
    stop = true;
    s.shutdown_both();
    if (writer.joinable()) writer.join();
    if (reader.joinable()) reader.join();
  }
};

// Runs its step when the scope ends, however it ends (a failed assertion returns early).
struct AtEnd {
  std::function<void()> step;
  ~AtEnd() { step(); }
};

// Keys read on the session's own loop while output floods a terminal that stops
// reading now and then: every key reaches the session once and in the order typed,
// even those typed while the client is held by a full terminal; the prefix's detach
// ends the session mid-flood (held or not), and the terminal shows whole pieces in
// order up to the end.
TEST(AttachSession, KeysTypedDuringAFloodKeepTheirOrderAndTheDetachEndsIt) {
  for (bool held_at_detach : {false, true}) {
    SCOPED_TRACE(held_at_detach ? "detach typed while the terminal is full" : "detach typed while it reads");
    OwnBroker own{"qel-rck", false};
    ASSERT_TRUE(own.up());
    auto& b = own.b;
    auto& srv = own.srv;
    FloodBroker broker;
    broker.s = *srv;
    broker.start();

    // The keyboard: a raw pseudo-terminal the test types into; the screen: a pipe read
    // until the test holds it.
    int master = -1, slave = -1;
    int pipefd[2] = {-1, -1};
    std::mutex smu;
    std::condition_variable scv;
    bool hold = false;
    std::string shown;
    std::thread terminal;
    auto set_hold = [&](bool h) {
      {
        std::lock_guard g(smu);
        hold = h;
      }
      scv.notify_all();
    };
    // However the test ends, the screen is let go, its pipe closed and its reader
    // joined, and the keyboard closed, before it returns: a failure ends as a failure.
    auto close_terminal = [&] {
      set_hold(false);
      if (pipefd[1] >= 0) ::close(std::exchange(pipefd[1], -1));
      if (terminal.joinable()) terminal.join();
      for (int* fd : {&pipefd[0], &master, &slave})
        if (*fd >= 0) ::close(std::exchange(*fd, -1));
    };
    AtEnd terminal_end{close_terminal};
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    struct termios raw {};
    ::tcgetattr(slave, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(slave, TCSANOW, &raw);
    ASSERT_EQ(::pipe(pipefd), 0);
    terminal = std::thread([&, from = pipefd[0]] {
      char buf[4096];
      for (;;) {
        {
          std::unique_lock g(smu);
          scv.wait(g, [&] { return !hold; });
        }
        auto n = ::read(from, buf, sizeof buf);
        if (n <= 0) return;
        std::lock_guard g(smu);
        shown.append(buf, static_cast<std::size_t>(n));
      }
    });
    // Held: the pipe fills until a write to it would block, so the client is blocked
    // painting. The kernel tells that of the pipe itself (its write end is no longer
    // writable), whatever room the user's pipe quota gave it and however it counts the
    // bytes.
    auto pipe_full = [&] {
      return qel::test::wait_until([&] {
        struct pollfd p {pipefd[1], POLLOUT, 0};
        return ::poll(&p, 1, 0) == 0;
      }, 20s);
    };
    auto type = [&](std::string_view k) { ASSERT_EQ(::write(master, k.data(), k.size()), static_cast<ssize_t>(k.size())); };

    std::atomic<std::uint64_t> ops{1};
    MouseModes modes;
    KeyReader keys(slave, true, &modes);
    auto advisory = ClientAdvisoryState::make(wire::msg::AttachIntent::Control);
    auto call = stream_call(*b, FloodBroker::kStream, true, ops, modes, advisory, pipefd[1]);
    call.keys = &keys;
    std::optional<AttachSessionEnd> end;
    std::mutex emu;
    std::condition_variable ecv;
    bool ended = false;
    std::thread session;
    // The session is brought to an end before the keys it reads go, the screen first
    // let go (the session would wait on it) and the broker's side shut.
    AtEnd session_end{[&] {
      set_hold(false);
      broker.s.shutdown_both();
      if (session.joinable()) session.join();
    }};
    session = std::thread([&] {
      auto e = rc_session(call);
      std::lock_guard g(emu);
      end = e;
      ended = true;
      ecv.notify_all();
    });

    std::string typed;
    for (int i = 0; i < 12; ++i) {
      const bool held = i % 3 == 1;
      if (held) {
        set_hold(true);
        ASSERT_TRUE(pipe_full());
      }
      // One key, or a burst in one write.
      std::string k = i % 4 == 3 ? "xyz" : std::string(1, static_cast<char>('a' + i));
      type(k);
      typed += k;
      if (held) set_hold(false);
      ASSERT_TRUE(broker.wait_keys(typed.size())) << "keys so far: " << broker.keys;
    }
    if (held_at_detach) {
      set_hold(true);
      ASSERT_TRUE(pipe_full());
    }
    type("\x02" "d");
    if (held_at_detach) set_hold(false);
    {
      std::unique_lock g(emu);
      EXPECT_TRUE(ecv.wait_for(g, 20s, [&] { return ended; })) << "the detach did not end the session";
    }
    {
      std::unique_lock g(broker.mu);
      EXPECT_TRUE(broker.cv.wait_for(g, 20s, [&] { return broker.finished; }));
      EXPECT_EQ(broker.keys, typed);
    }
    broker.s.shutdown_both();
    session.join();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->kind, AttachSessionEnd::Kind::Detached) << end->text;
    close_terminal();
    // Whole pieces in order from the first.
    std::string want;
    for (std::uint64_t i = 0; want.size() < shown.size(); ++i) want += FloodBroker::piece(i);
    EXPECT_EQ(want.size(), shown.size());
    EXPECT_TRUE(shown == want.substr(0, shown.size())) << "the terminal's bytes differ from the session's";
  }
}

}  // namespace

namespace {

// Input that is already closed (stdin from /dev/null or an ended pipe) is no detach
// until the session has shown something: a stream that ends without output is told as
// no live session, and one that showed output is left running.
TEST(AttachSession, ClosedInputWaitsForTheSessionsFirstAnswer) {
  for (bool live : {false, true}) {
    SCOPED_TRACE(live ? "the session shows output" : "the stream ends without output");
    OwnBroker own{"qel-rce", false};
    ASSERT_TRUE(own.up());
    auto& b = own.b;
    auto& srv = own.srv;
    constexpr std::uint64_t kStream = 5;
    std::atomic<bool> finished{false};
    std::thread broker([&, s = *srv]() mutable {
      if (!live) {
        (void)client::ipc::write_envelope(s, wire::msg::net_stream_eof_event(kStream, 0));
        return;
      }
      (void)client::ipc::write_envelope(
          s, wire::msg::net_stream_data_event(kStream, 0, line({am::Output{0, wire::B64::of("prompt> ")}})));
      for (;;) {
        auto got = client::ipc::read_envelope(s);
        if (!got) return;
        if (got->kind != wire::msg::NetStreamSendReq::kind) continue;
        auto req = wire::read_msg<wire::msg::NetStreamSendReq>(got->payload);
        if (req && req->finish) {
          finished = true;
          return;
        }
      }
    });

    int in[2];
    ASSERT_EQ(::pipe(in), 0);
    ::close(in[1]);  // the input has already ended
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    std::atomic<std::uint64_t> ops{1};
    MouseModes modes;
    KeyReader keys(in[0], false, &modes);
    auto advisory = ClientAdvisoryState::make(wire::msg::AttachIntent::Control);
    auto call = stream_call(*b, kStream, true, ops, modes, advisory, out[1]);
    call.keys = &keys;
    auto end = rc_session(call);
    broker.join();
    ::close(in[0]);
    ::close(out[0]);
    ::close(out[1]);
    if (live) {
      EXPECT_EQ(end.kind, AttachSessionEnd::Kind::Detached) << end.text;
      EXPECT_TRUE(finished.load());
    } else {
      EXPECT_EQ(end.kind, AttachSessionEnd::Kind::EndedWithoutOutput) << end.text;
    }
  }
}

}  // namespace

namespace {

// The window's size as the session reads it: the test's own terminal, else a
// pseudo-terminal of the given size in place of stdin while it lasts.
struct SizedTerminal {
  int saved = -1, master = -1, slave = -1;
  SizedTerminal() {
    if (platform::term::window_size()) return;
    struct winsize ws {};
    ws.ws_row = 30;
    ws.ws_col = 100;
    if (::openpty(&master, &slave, nullptr, nullptr, &ws) != 0) return;
    saved = ::dup(0);
    ::dup2(slave, 0);
  }
  ~SizedTerminal() {
    if (saved >= 0) ::dup2(saved, 0);
    for (int fd : {saved, master, slave})
      if (fd >= 0) ::close(fd);
  }
};

// A controlling attach over a stream: each resize it sends is answered, as the serving
// broker answers one, by a repaint of the whole screen at the last sequence painted. A
// panel's close sends one, and the screen comes back; a piece that only comes again
// (at the same sequence, with no resize asked) is not painted twice.
TEST(AttachSession, APanelClosedOverAStreamGetsTheScreenRepainted) {
  SizedTerminal sized;
  ASSERT_TRUE(platform::term::window_size()) << "no terminal size to send";
  OwnBroker own{"qel-rcp", false};
  ASSERT_TRUE(own.up());
  auto& b = own.b;
  auto& srv = own.srv;

  constexpr std::uint64_t kStream = 11;
  std::atomic<int> resizes{0};
  std::thread broker([&, s = *srv]() mutable {
    std::uint64_t frame = 0;
    auto send = [&](wire::msg::AttachRecord rec) {
      return static_cast<bool>(
          client::ipc::write_envelope(s, wire::msg::net_stream_data_event(kStream, frame++, line(std::move(rec)))));
    };
    wire::ndjson::AttachRecordDecoder records;
    // Waits for the session's next resize, then repaints at the last sequence.
    auto repaint = [&](const std::string& screen) {
      for (;;) {
        auto env = client::ipc::read_envelope(s);
        if (!env) return false;
        if (env->kind != wire::msg::NetStreamSendReq::kind) continue;
        auto req = wire::read_msg<wire::msg::NetStreamSendReq>(env->payload);
        if (!req) continue;
        for (auto& rec : records.decode(*req->data_b64.decode()))
          if (std::holds_alternative<am::Resize>(rec.v)) {
            ++resizes;
            return send({am::Output{1, wire::B64::of(screen)}});
          }
      }
    };
    if (!send({am::Output{0, wire::B64::of("<first>")}}) || !send({am::Output{1, wire::B64::of("<second>")}})) return;
    if (!repaint("<whole at start>")) return;
    am::SealCeremony panel;
    panel.ceremony_id = 5;
    panel.content_b64 = wire::B64::of("seal this message");
    panel.subnet = "lab";
    if (!send({panel})) return;
    if (!send({am::Output{1, wire::B64::of("<second again>")}})) return;
    if (!send({am::SealCeremonyResult{5, "cancelled", "by the test"}})) return;
    if (!repaint("<whole after the panel>")) return;
    (void)send({am::Exit{0}});
  });

  auto [end, shown] = attach_on_a_pipe(*b, kStream, true);
  broker.join();

  EXPECT_EQ(end.kind, AttachSessionEnd::Kind::Exited) << end.text;
  EXPECT_EQ(resizes.load(), 2);
  const auto at = [&](std::string_view piece) { return shown.find(piece); };
  ASSERT_NE(at("<whole after the panel>"), std::string::npos) << shown;
  EXPECT_LT(at("<first>"), at("<second>"));
  EXPECT_LT(at("<second>"), at("<whole at start>"));
  EXPECT_LT(at("<whole at start>"), at("seal this message"));
  EXPECT_LT(at("seal this message"), at("<whole after the panel>"));
  EXPECT_EQ(at("<second again>"), std::string::npos) << "a piece that came again was painted twice";
}

}  // namespace
