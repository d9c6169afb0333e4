#include "store/iolog/last_msg.hpp"

#include <sys/stat.h>

#include "platform/clock.hpp"
#include "platform/fs/fs.hpp"
#include "proto/event.hpp"
#include "proto/json_codec.hpp"
#include "proto/text.hpp"
#include "store/perch/perch.hpp"
#include "store/util/util.hpp"

namespace qel::store {

const proto::json::RecordDef<LastMsg>& LastMsg::json_def() {
  using proto::json::field;
  using proto::json::Read;
  using proto::json::Write;
  static const proto::json::RecordDef<LastMsg> d{"LastMsg",
                                                 {
                                                     field("at_ms", &LastMsg::at_ms),
                                                     field("peer", &LastMsg::peer, Read::Optional, Write::SkipNone),
                                                     field("excerpt", &LastMsg::excerpt),
                                                     field("truncated", &LastMsg::truncated),
                                                 }};
  return d;
}

}  // namespace qel::store

namespace qel::store::last_msg {

namespace {

std::filesystem::path file_in(const std::filesystem::path& perch, bool inbound) {
  return perch / (inbound ? "last-msg-in.json" : "last-msg-out.json");
}

}  // namespace

std::pair<std::string, bool> excerpt(std::string_view text) {
  std::string source(text);
  if (auto e = proto::event::parse_event(text); e && e->type == std::optional<std::string>("msg") && !e->body.empty())
    source = e->body;
  std::string out, word;
  std::size_t words = 0;
  auto flush = [&] {
    if (word.empty()) return;
    if (++words <= 10) {
      if (!out.empty()) out.push_back(' ');
      out += word;
    }
    word.clear();
  };
  for (std::size_t i = 0; i < source.size();) {
    auto c = proto::text::decode_utf8(source, i);
    if (c.valid && proto::text::is_white_space(c.ch)) flush();
    else word.append(source, i, c.len);
    i += c.len;
  }
  flush();
  return {out, words > 10};
}

IoResult<void> write(const std::filesystem::path& perch, bool inbound, const std::optional<std::string>& peer,
                     std::string_view message, std::uint64_t at_ms) {
  auto [words, truncated] = excerpt(message);
  if (auto made = platform::fs::create_dirs(perch); !made) return std::unexpected(made.error());
  return save_state(file_in(perch, inbound),
                    proto::json::to_compact_record(LastMsg{at_ms, peer, std::move(words), truncated}), false);
}

std::optional<LastMsg> read(const std::filesystem::path& perch, bool inbound) {
  auto text = store::read_state(file_in(perch, inbound));
  if (!text) return std::nullopt;
  auto rec = proto::json::parse_record<LastMsg>(*text);
  if (!rec) return std::nullopt;
  return std::move(*rec);
}

}  // namespace qel::store::last_msg

namespace qel::store::obs {

void append_line(std::string_view file, std::string_view text) {
  append_line_in(perch::home_dir() / "logs" / "obs", file, text, platform::clock::now_ms());
}

void append_line_in(const std::filesystem::path& obs_dir, std::string_view file, std::string_view text,
                    std::uint64_t now_ms) {
  if (!platform::fs::create_dirs(obs_dir)) return;
  const std::filesystem::path path = obs_dir / std::string(file);
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > kLogCap) return;
  const std::string line = "t=" + std::to_string(now_ms) + " " + std::string(text) + "\n";
  (void)platform::fs::append_file(path, line);
}

}  // namespace qel::store::obs
