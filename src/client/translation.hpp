// The translation child: an adapter's helper program that knows how its harness wants
// text typed. The broker writes one compact JSON message per line to its standard
// input (init, event, input); the child answers with one key command per line on its
// standard output, which a reader thread decodes onto a channel for the inject worker.
// `qel adapter translate-proof` runs it the same way.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/chan.hpp"
#include "platform/fd.hpp"
#include "platform/io_error.hpp"
#include "platform/proc/process.hpp"
#include "platform/result.hpp"
#include "wire/mesh/mesh_records.hpp"

namespace qel::client {

// Shared by the session's translation handle, its inject worker and request threads.
// The stdin lock and the process lock are never held together.
struct TranslationChild {
  std::mutex process_mu;
  std::optional<platform::ChildProcess> process;  // none after close
  std::mutex stdin_mu;
  platform::Fd stdin_fd;  // invalid once closed
};

namespace translation {

// One line to the child. `type` is written first, then the members of that type.
struct Message {
  enum class Type : std::uint8_t { Init, Event, Input };
  Type type = Type::Input;
  std::string endpoint_id;  // init
  std::string node;         // init
  std::string envelope;     // event: the message bytes, passed through unchanged

  static Message init(std::string endpoint_id, std::string node);
  static Message event(std::string envelope);
  static Message input();
};

// The compact JSON object of a message, without the line feed. Bytes that are not
// valid UTF-8 are written as they are, so the child sees the message unchanged.
std::string encode_line(const Message& m);

// Starts argv[0] with piped stdin/stdout (stderr inherited). Its output is read on the
// watch hub: lines, trimmed, empty ones skipped, bad ones logged as
// TRANSLATION_BIN_BAD_LINE, each decoded key command sent on `keys`, until end of
// output, a read error or the receiver's end (then `keys` closes).
qel::Result<std::shared_ptr<TranslationChild>, platform::IoError> spawn_child(
    const std::vector<std::string>& argv, platform::chan::Sender<wire::KeyCmd> keys);

// Writes one message line; after close nothing is written and the call succeeds.
qel::Result<void, platform::IoError> encode_message(TranslationChild& child, const Message& m);

// Closes stdin, gives the child 500 ms to leave, then kills and reaps it. Idempotent.
void close_child(TranslationChild& child);

// The bytes a named key sends to the terminal, or none for an unknown name.
std::optional<std::string> key_sequence(std::string_view name);

}  // namespace translation
}  // namespace qel::client
