// The attached-session driver against a broker of the test's own: what the session
// prints reaches the terminal whole and in order, however it is gathered into writes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "cli/attach/attach_session.hpp"
#include "client/brain_client.hpp"
#include "client/ipc.hpp"
#include "platform/chan.hpp"
#include "support/env.hpp"
#include "support/temp_home.hpp"
#include "wire/local/msg_net.hpp"
#include "wire/mesh/attach_lines.hpp"

namespace {

using namespace qel;
using namespace qel::cli::rc;
using namespace std::chrono_literals;
namespace am = wire::msg::attach;

std::string line(wire::msg::AttachRecord rec) { return wire::ndjson::encode_attach_record(rec); }

// A stream of records that floods the terminal faster than it is read (a pipe of 64 KiB
// read a little at a time), with a notice among the output and pieces that come
// again: the terminal shows each piece once, in order, the notice in its place, and
// the session ends with the code of its exit.
TEST(AttachSession, AFloodOfOutputArrivesWholeInOrderWithWhatComesBetween) {
  qel::test::TempDir tmp{"qel-rcs"};
  qel::test::EnvGuard env;
  env.set("XDG_RUNTIME_DIR", tmp.path().string());
  platform::ignore_sigpipe();
  auto listener = client::ipc::bind_local_listener("qel-rcs.sock");
  ASSERT_TRUE(listener);
  auto b = client::BrokerClient::cold_start_pump("qel-rcs.sock", 0, 30s, true);
  ASSERT_TRUE(b);
  auto srv = listener->accept();
  ASSERT_TRUE(srv);
  ASSERT_TRUE(client::ipc::expect_hello(*srv, wire::Role::Brain));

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

  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  std::string shown;
  std::thread terminal([&] {
    char buf[4096];
    for (;;) {
      auto n = ::read(pipefd[0], buf, sizeof buf);
      if (n <= 0) return;
      shown.append(buf, static_cast<std::size_t>(n));
    }
  });

  auto [keys, typed] = platform::chan::unbounded<AttachInput>();
  std::atomic<std::uint64_t> ops{1};
  MouseModes modes;
  auto advisory = ClientAdvisoryState::make(wire::msg::AttachIntent::Viewer);
  SessionCall call;
  call.broker = &*b;
  call.link = AttachLink{AttachLink::Mode::Stream, kStream, 0};
  call.ops = &ops;
  call.input = &typed;
  call.out_fd = pipefd[1];
  call.control = false;
  call.modes = &modes;
  call.advisory = &advisory;
  auto end = rc_session(call);
  ::close(pipefd[1]);
  terminal.join();
  broker.join();
  ::close(pipefd[0]);

  EXPECT_EQ(end.kind, AttachSessionEnd::Kind::Exited) << end.text;
  EXPECT_EQ(end.code, 3);
  ASSERT_EQ(shown.size(), want.size());
  EXPECT_TRUE(shown == want) << "the terminal's bytes differ from the session's";
}

}  // namespace
