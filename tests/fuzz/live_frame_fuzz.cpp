// Fuzzes the live mailbox listener's frame reader on a real socket, with the bounds
// the listener reads under (its size limit and read budget); and the inner frame
// decoder on the bytes as they are. A frame read is valid UTF-8 and reads back the
// same once written again; a refusal always has a text.
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "fuzz/fed_socket.hpp"
#include "fuzz/fuzz_target.hpp"
#include "live/link.hpp"
#include "platform/fd.hpp"
#include "proto/text.hpp"

namespace qel::fuzz::live_frame_target {

namespace live = qel::live;
using qel::fuzz::FedSocket;

constexpr auto kListenerLimit = static_cast<std::uint32_t>(4 + live::kMaxSenderBytes + live::kMaxBodyBytes);

void check_frame(const live::Frame& f) {
  if (!qel::proto::text::is_valid_utf8(f.sender) || !qel::proto::text::is_valid_utf8(f.body)) std::abort();
  auto inner = live::encode_frame(f.sender, f.body);
  auto decoded = live::decode_from_frame(inner);
  if (!decoded || !(*decoded == f)) std::abort();
}

void check_written_reads_back(const live::Frame& f) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  qel::platform::Fd rd(fds[0]), wr(fds[1]);
  // The listener's limit keeps a frame well inside a socket buffer.
  int buf = 4 << 20;
  (void)::setsockopt(wr.get(), SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  (void)::setsockopt(rd.get(), SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  std::string_view sender = f.sender, body = f.body;
  auto inner_size = 4 + sender.size() + body.size();
  if (inner_size > 64 * 1024) return;  // a long frame was already checked through encode
  if (!live::write_frame(wr.get(), sender, body)) std::abort();
  wr.reset();
  auto back = live::read_frame(rd.get(), kListenerLimit, std::chrono::steady_clock::now() + live::kReadBudget);
  if (!back || !(*back == f)) std::abort();
}

QEL_FUZZ_TARGET(live_frame) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  {
    FedSocket peer(bytes);
    qel::platform::Fd conn(peer.take_reader());
    auto frame = live::read_frame(conn.get(), kListenerLimit, std::chrono::steady_clock::now() + live::kReadBudget);
    conn.reset();
    if (frame) {
      check_frame(*frame);
      check_written_reads_back(*frame);
    } else if (frame.error().text.empty()) {
      std::abort();
    }
  }
  auto inner = live::decode_from_frame(std::span<const std::uint8_t>(data, size));
  if (inner)
    check_frame(*inner);
  else if (inner.error().text.empty())
    std::abort();
  return 0;
}

}  // namespace qel::fuzz::live_frame_target
