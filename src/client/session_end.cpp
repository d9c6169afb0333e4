#include "client/session_end.hpp"

#include "platform/fs/fs.hpp"
#include "proto/json.hpp"
#include "proto/json_build.hpp"
#include "proto/text.hpp"
#include "store/util/util.hpp"

namespace qel::client::session_end {

namespace json = proto::json;

std::filesystem::path record_path(const std::filesystem::path& perch) { return perch / "session-end.json"; }

bool write(const std::filesystem::path& perch, const SessionEnd& e) {
  json::JsonValue o = json::make_object();
  json::set(o, "session_id", json::make_number(e.session_id));
  json::set(o, "code", e.code ? json::make_int(*e.code) : json::JsonValue());
  json::set(o, "lived_ms", json::make_number(e.lived_ms));
  json::set(o, "tail", json::make_string(proto::text::to_valid_utf8(e.tail)));
  return store::save_state(record_path(perch), json::to_compact(o) + "\n", false).has_value();
}

std::optional<SessionEnd> read(const std::filesystem::path& perch) {
  auto text = store::read_state(record_path(perch));
  if (!text) return std::nullopt;
  auto v = json::parse_value(*text);
  if (!v) return std::nullopt;
  SessionEnd e;
  auto id = json::member(*v, "session_id");
  auto sid = id ? json::unsigned_of(*id) : std::nullopt;
  if (!sid) return std::nullopt;
  e.session_id = *sid;
  if (auto c = json::member(*v, "code")) {
    if (auto n = json::signed_of(*c)) e.code = static_cast<std::int32_t>(*n);
  }
  if (auto l = json::member(*v, "lived_ms"))
    if (auto n = json::unsigned_of(*l)) e.lived_ms = *n;
  if (auto t = json::member(*v, "tail"))
    if (auto s = json::string_of(*t)) e.tail = *s;
  return e;
}

std::vector<std::string> last_lines(std::string_view output, std::size_t n) {
  std::vector<std::string> lines;
  std::string cur;
  auto flush = [&] {
    auto t = proto::text::trim(cur);
    if (!t.empty()) lines.emplace_back(t);
    cur.clear();
  };
  for (std::size_t i = 0; i < output.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(output[i]);
    if (c == 0x1b && i + 1 < output.size()) {
      char k = output[i + 1];
      if (k == '[') {  // CSI: parameters up to a final byte
        i += 2;
        while (i < output.size() && !(output[i] >= 0x40 && output[i] <= 0x7e)) ++i;
      } else if (k == ']') {  // OSC: up to BEL or ST
        i += 2;
        while (i < output.size() && output[i] != '\a' && !(output[i] == 0x1b && i + 1 < output.size())) ++i;
        if (i < output.size() && output[i] == 0x1b) ++i;
      } else {
        ++i;
      }
      continue;
    }
    if (c == '\n') {
      flush();
    } else if (c == '\r') {
      continue;
    } else if (c == '\t' || c >= 0x20) {
      cur.push_back(static_cast<char>(c));
    }
  }
  flush();
  if (lines.size() > n) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(n));
  return lines;
}

}  // namespace qel::client::session_end
