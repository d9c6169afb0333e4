// Fuzzes what the broker reads from a connection: the opening hello, then length-
// prefixed frames, each one Envelope, read by the same functions the broker uses off
// a real socket. Every read ends in a frame or an error with a text, never a crash or
// a wait; every frame the reader takes reads back the same once written again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "client/ipc.hpp"
#include "fuzz/fed_socket.hpp"
#include "fuzz/fuzz_target.hpp"
#include "platform/fd.hpp"
#include "platform/local_socket.hpp"
#include "wire/local/envelope.hpp"

namespace qel::fuzz::broker_frame_target {

namespace ipc = qel::client::ipc;
using qel::fuzz::FedSocket;
using qel::platform::Fd;
using qel::platform::LocalStream;

std::string framed(std::string_view body) {
  std::string out;
  auto n = static_cast<std::uint32_t>(body.size());
  out.push_back(static_cast<char>(n >> 24));
  out.push_back(static_cast<char>(n >> 16));
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n));
  out.append(body);
  return out;
}

void check_reads_back(const qel::wire::Envelope& env) {
  FedSocket again(framed(qel::wire::write_envelope(env)));
  LocalStream s(Fd(again.take_reader()));
  auto back = ipc::read_envelope(s);
  if (!back || !(*back == env)) std::abort();
}

QEL_FUZZ_TARGET(broker_frame) {
  FedSocket peer(std::string_view(reinterpret_cast<const char*>(data), size));
  LocalStream stream(Fd(peer.take_reader()));
  // The broker drops a connection whose hello it refuses.
  auto hello = ipc::expect_hello(stream, qel::wire::Role::Brain);
  if (!hello) {
    if (hello.error().text.empty()) std::abort();
    return 0;
  }
  for (;;) {
    auto env = ipc::read_envelope(stream);
    if (!env) {
      if (env.error().text.empty()) std::abort();
      break;
    }
    check_reads_back(*env);
  }
  return 0;
}

}  // namespace qel::fuzz::broker_frame_target
