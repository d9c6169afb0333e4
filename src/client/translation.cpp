#include "client/translation.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/local_socket.hpp"
#include "platform/result.hpp"
#include "platform/threads.hpp"
#include "platform/watch_hub.hpp"
#include "proto/oneline.hpp"
#include "proto/text.hpp"
#include "wire/codec/codec_util.hpp"

namespace qel::client::translation {

namespace {

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

qel::Result<void, platform::IoError> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(platform::last_os_error());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::optional<std::string> control_char(std::string_view rest) {
  if (rest == "space") return std::string(1, '\0');
  if (rest.size() != 1) return std::nullopt;
  char c = rest[0];
  if (c == '@') return std::string(1, '\0');
  if (c >= 'a' && c <= 'z') return std::string(1, static_cast<char>(c & 0x1F));
  switch (c) {
    case '[': return std::string(1, '\x1b');
    case '\\': return std::string(1, '\x1c');
    case ']': return std::string(1, '\x1d');
    case '^': return std::string(1, '\x1e');
    case '_': return std::string(1, '\x1f');
    case '?': return std::string(1, '\x7f');
    default: return std::nullopt;
  }
}

}  // namespace

Message Message::init(std::string endpoint_id, std::string node) {
  Message m;
  m.type = Type::Init;
  m.endpoint_id = std::move(endpoint_id);
  m.node = std::move(node);
  return m;
}
Message Message::event(std::string envelope) {
  Message m;
  m.type = Type::Event;
  m.envelope = std::move(envelope);
  return m;
}
Message Message::input() { return Message{}; }

std::string encode_line(const Message& m) {
  std::string out;
  out.reserve(128);
  switch (m.type) {
    case Message::Type::Init:
      out += "{\"type\":\"init\",\"endpoint_id\":";
      append_json_string(out, m.endpoint_id);
      out += ",\"node\":";
      append_json_string(out, m.node);
      out += "}";
      break;
    case Message::Type::Event:
      out += "{\"type\":\"event\",\"envelope\":";
      append_json_string(out, m.envelope);
      out += "}";
      break;
    case Message::Type::Input:
      out += "{\"type\":\"input\"}";
      break;
  }
  return out;
}

std::optional<std::string> key_sequence(std::string_view name) {
  std::string_view stripped = proto::text::trim(name);
  if (stripped.empty()) return std::nullopt;
  std::string k = proto::text::ascii_lower(stripped);
  struct Named {
    std::string_view name, bytes;
  };
  static constexpr Named table[] = {
      {"cr", "\r"},           {"enter", "\r"},         {"return", "\r"},        {"lf", "\n"},
      {"newline", "\n"},      {"backspace", "\x7f"},   {"bs", "\x7f"},          {"tab", "\t"},
      {"esc", "\x1b"},        {"escape", "\x1b"},      {"space", " "},          {"up", "\x1b[A"},
      {"down", "\x1b[B"},     {"right", "\x1b[C"},     {"left", "\x1b[D"},      {"home", "\x1b[H"},
      {"end", "\x1b[F"},      {"ins", "\x1b[2~"},      {"insert", "\x1b[2~"},   {"del", "\x1b[3~"},
      {"delete", "\x1b[3~"},  {"pgup", "\x1b[5~"},     {"pageup", "\x1b[5~"},   {"pgdn", "\x1b[6~"},
      {"pagedown", "\x1b[6~"},
  };
  for (auto& n : table)
    if (k == n.name) return std::string(n.bytes);
  for (std::string_view prefix : {std::string_view("ctrl+"), std::string_view("c-")})
    if (k.starts_with(prefix)) return control_char(std::string_view(k).substr(prefix.size()));
  auto c = proto::text::decode_utf8(stripped, 0);
  if (c.len == stripped.size()) return std::string(stripped);
  return std::nullopt;
}

namespace {

// The binary's answers, read on the watch hub's thread as they come: whole lines
// become key commands; the end of its output (or a full key queue) ends the reading.
struct AnswerReader {
  platform::chan::Sender<wire::KeyCmd> keys;
  std::string pending;

  bool handle_line(std::string_view raw) {
    std::string_view line = proto::text::trim(raw);
    if (line.empty()) return true;
    auto cmd = wire::read_key_cmd(line);
    if (!cmd) {
      proto::oneline::emit("TRANSLATION_BIN_BAD_LINE: " + cmd.error().text() + ": " + wire::clean_text(line));
      return true;
    }
    return keys.try_send(*cmd) == platform::chan::SendResult::Sent;
  }

  // Reads what is there; false once the reading is over.
  bool on_readable(int fd) {
    char buf[8192];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      if (n <= 0) break;
      pending.append(buf, static_cast<std::size_t>(n));
      std::size_t start = 0;
      bool go_on = true;
      for (std::size_t nl; go_on && (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
        go_on = handle_line(std::string_view(pending).substr(start, nl - start));
      pending.erase(0, start);
      if (!go_on) break;
    }
    // A last line without its line feed still counts.
    if (!pending.empty()) (void)handle_line(pending);
    pending.clear();
    keys.reset();
    return false;
  }
};

}  // namespace

qel::Result<std::shared_ptr<TranslationChild>, platform::IoError> spawn_child(
    const std::vector<std::string>& argv, platform::chan::Sender<wire::KeyCmd> keys) {
  if (argv.empty()) return std::unexpected(platform::io_error(platform::IoKind::InvalidInput, "empty translation argv"));
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return std::unexpected(platform::last_os_error());
  platform::Fd in_r(in[0]), in_w(in[1]);
  if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(platform::last_os_error());
  platform::Fd out_r(out[0]), out_w(out[1]);

  platform::SpawnOptions o;
  o.program = argv[0];
  o.args.assign(argv.begin() + 1, argv.end());
  o.stdin_fd = in_r.get();
  o.stdout_fd = out_w.get();
  auto child = platform::spawn(o);
  if (!child) return std::unexpected(child.error());
  in_r.reset();
  out_w.reset();

  auto tc = std::make_shared<TranslationChild>();
  tc->process.emplace(std::move(*child));
  tc->stdin_fd = std::move(in_w);
  auto reader = std::make_shared<AnswerReader>();
  reader->keys = std::move(keys);
  auto started = platform::watch_hub::on_readable(std::move(out_r), [reader](int fd) { return reader->on_readable(fd); });
  if (!started) {
    close_child(*tc);
    return std::unexpected(platform::io_error(platform::IoKind::Other, "the translation reader thread could not start"));
  }
  return tc;
}

qel::Result<void, platform::IoError> encode_message(TranslationChild& child, const Message& m) {
  std::string line = encode_line(m);
  std::lock_guard g(child.stdin_mu);
  if (!child.stdin_fd) return {};
  if (auto r = write_all(child.stdin_fd.get(), line); !r) return r;
  return write_all(child.stdin_fd.get(), "\n");
}

void close_child(TranslationChild& child) {
  {
    std::lock_guard g(child.stdin_mu);
    child.stdin_fd.reset();
  }
  std::lock_guard g(child.process_mu);
  if (!child.process) return;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  bool exited = false;
  for (;;) {
    auto st = child.process->try_wait();
    if (!st) break;
    if (*st) {
      exited = true;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!exited) {
    (void)child.process->signal(SIGKILL);
    (void)child.process->wait();
  }
  child.process.reset();
}

}  // namespace qel::client::translation
