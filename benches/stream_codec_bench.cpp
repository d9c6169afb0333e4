// The codec work of the broker's road for stream bytes, in one process and without
// sockets: what the command line does to send a write (net-stream-send frame), what
// the broker does to take it, what the broker does to hand the bytes to a subscriber
// (net-stream-data frame) and what the subscriber does to read them. Every step is the
// same code the real road runs; only the pipes and the QUIC hop are left out. A plain
// memcpy of the same bytes stands beside it. Steady under callgrind:
//   valgrind --tool=callgrind build/stream_codec_bench 200 65536
//   build/stream_codec_bench [rounds] [bytes]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "wire/codec/codec_util.hpp"
#include "wire/local/envelope.hpp"
#include "wire/local/msg_net.hpp"

namespace {

namespace msg = qel::wire::msg;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "stream_codec_bench: %s\n", what);
  std::exit(1);
}

// One write's way from the sender's bytes to the reader's bytes; returns what came out.
std::string one_road(const std::string& data) {
  msg::NetStreamSendReq req{7, qel::wire::B64::of(data), std::nullopt, std::nullopt, false};
  std::string sent = qel::wire::write_envelope(qel::wire::envelope_of(req));

  auto in = qel::wire::read_envelope(sent);
  if (!in) die("broker read");
  auto taken = qel::wire::read_payload<msg::NetStreamSendReq>(*in);
  if (!taken) die("broker payload");
  auto bytes = taken->data_b64.decode();
  if (!bytes) die("broker base64");

  std::string event = qel::wire::write_envelope(msg::net_stream_data_event(7, 1, *bytes));

  auto got = qel::wire::read_envelope(event);
  if (!got) die("reader read");
  auto ev = qel::wire::read_msg<msg::NetStreamData>(got->payload);
  if (!ev) die("reader payload");
  auto out = ev->data_b64.decode();
  if (!out) die("reader base64");
  return std::move(*out);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
  const std::size_t size = argc > 2 ? static_cast<std::size_t>(std::max(1, std::atoi(argv[2]))) : 1024;
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>("{\"kind\":\"echo\"}x\n"[i % 17]);
  if (one_road(data) != data) die("the bytes changed on the way");

  auto t0 = Clock::now();
  std::size_t sink = 0;
  for (int i = 0; i < rounds; ++i) sink += one_road(data).size();
  const double road_ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / rounds;

  std::string copy;
  t0 = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    copy.assign(data);
    sink += copy.size();
  }
  const double copy_ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / rounds;

  std::printf("stream codec road, %zu bytes a write (%d rounds)\n", size, rounds);
  std::printf("  qel codec road:   %10.1f us a write, %8.1f MiB/s\n", road_ns / 1000,
              static_cast<double>(size) / road_ns * 1e9 / (1024 * 1024));
  std::printf("  memcpy:           %10.3f us a write\n", copy_ns / 1000);
  return sink == 0;
}
