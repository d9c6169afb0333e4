// Fuzzes EVENT texts as a receiver meets them: the reader, the removal of reserved
// attributes that every delivery applies to what a sender wrote, and the cut into
// EVENT-PART chunks. A parsed event written again parses to the same event (line
// ends folded to LF, as the writer does); no reserved attribute survives the removal;
// the chunks fit the limit and join to the escaped body.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_target.hpp"
#include "proto/chunk.hpp"
#include "proto/event.hpp"
#include "proto/text.hpp"

namespace qel::fuzz::event_target {

namespace ev = qel::proto::event;
namespace chunk = qel::proto::chunk;

#define CHECK(c) \
  do {           \
    if (!(c)) std::abort(); \
  } while (0)

// What the writer turns CR LF and a lone CR into.
std::string fold_line_ends(std::string s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

bool is_reserved(std::string_view name) {
  return std::find(std::begin(ev::reserved_attrs), std::end(ev::reserved_attrs), name) != std::end(ev::reserved_attrs);
}

void check_rewrite(const ev::ParsedEvent& e) {
  if (!e.type) return;
  std::vector<ev::Attr> kept;
  for (auto& a : ev::retain_unreserved(e.attrs))
    if (a.first != "type") kept.push_back(a);
  std::vector<ev::AttrRef> refs;
  for (auto& a : kept) refs.emplace_back(a.first, a.second);
  std::string text = ev::write_event(*e.type, refs, e.body);
  CHECK(ev::is_event(text));
  auto back = ev::parse_event(text);
  CHECK(back);
  CHECK(back->type == fold_line_ends(*e.type));
  CHECK(back->body == fold_line_ends(e.body));
  CHECK(back->attrs.size() == kept.size() + 1);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    CHECK(back->attrs[i + 1].first == kept[i].first);
    CHECK(back->attrs[i + 1].second == fold_line_ends(kept[i].second));
  }
}

// Every delivery trims what the sender wrote and then removes the reserved attributes.
// A text that is not an EVENT as it stands reaches the receiver wrapped as the body
// of one, so only an EVENT must come out without them.
void check_strip(std::string_view text) {
  std::string prepared = ev::strip_reserved_attrs(std::string(qel::proto::text::trim(text)));
  if (auto e = ev::parse_event(prepared); e && ev::is_event(prepared)) {
    for (auto& a : e->attrs) CHECK(!is_reserved(a.first));
  }
  CHECK(ev::strip_reserved_attrs(prepared) == prepared);
}

void check_chunks(std::string_view text, std::size_t limit) {
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  auto parts = chunk::split_event(text, limit, now);
  CHECK(!parts.empty());
  if (parts.size() == 1 && parts[0] == text) return;
  CHECK(text.size() > limit);
  // The body between the EVENT header and its closing tag, joined from the pieces.
  std::string joined;
  for (std::size_t k = 0; k < parts.size(); ++k) {
    const std::string& p = parts[k];
    CHECK(p.starts_with("<EVENT-PART seq=\"" + std::to_string(k + 1) + "/" + std::to_string(parts.size()) + "\""));
    CHECK(p.ends_with("</EVENT-PART>"));
    const std::size_t gt = p.find('>');
    CHECK(gt != std::string::npos);
    joined.append(p, gt + 1, p.size() - gt - 1 - std::string_view("</EVENT-PART>").size());
    // A part is over the limit only when one character alone is wider than a piece.
    if (qel::proto::text::is_valid_utf8(text) && parts.size() < 10000) CHECK(p.size() <= limit);
  }
  const std::size_t gt = text.find('>');
  CHECK(joined == text.substr(gt + 1, text.size() - gt - 1 - std::string_view("</EVENT>").size()));
}

QEL_FUZZ_TARGET(event) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto e = ev::parse_event(text);
  if (e) {
    CHECK(e->type == (ev::attr(*e, "type") ? std::optional<std::string>(std::string(*ev::attr(*e, "type"))) : std::nullopt));
    check_rewrite(*e);
  }
  check_strip(text);
  check_chunks(text, chunk::live_link_limit);
  if (size > 0) check_chunks(text, 48 + data[0]);
  // The escapes undo each other up to line ends.
  CHECK(ev::unescape_attr(ev::escape_attr(text)) == fold_line_ends(std::string(text)));
  CHECK(ev::unescape_body(ev::escape_body(text)) == fold_line_ends(std::string(text)));
  return 0;
}

}  // namespace qel::fuzz::event_target

#undef CHECK
