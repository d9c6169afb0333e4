/*
 * Writes, reads and filters EVENT texts. The writers all end in `write_event`, which escapes every
 * value, so that the first `>` closes the header and the final mark closes the body; `parse_event`
 * relies on exactly that and undoes the escaping. `strip_reserved_attrs` joins the two halves: it
 * parses a text, drops attributes and writes it again with the same helpers. Attribute names go
 * out unescaped.
 */
#include "proto/event.hpp"

#include <algorithm>

#include "proto/text.hpp"

namespace qel::proto::event {

namespace {

constexpr std::string_view kOpen = "<EVENT";
constexpr std::string_view kClose = "</EVENT>";

// One left-to-right pass replacing every non-overlapping occurrence.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  if (s.find(from) == std::string::npos) return;
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  for (;;) {
    const std::size_t j = s.find(from, i);
    if (j == std::string::npos) break;
    out.append(s, i, j - i);
    out.append(to);
    // The scan resumes after the match in the source, so inserted text is never matched again, as
    // with the `&` inside `&amp;`.
    i = j + from.size();
  }
  out.append(s, i, std::string::npos);
  s = std::move(out);
}

std::string escape(std::string_view in, std::string_view line_end) {
  std::string s(in);
  // `&` goes first, or the ampersands of the entities added below would be escaped too.
  replace_all(s, "&", "&amp;");
  replace_all(s, "<", "&lt;");
  replace_all(s, ">", "&gt;");
  replace_all(s, "\"", "&quot;");
  // The pair goes before the lone CR, otherwise one CR LF would turn into two line ends.
  replace_all(s, "\r\n", "\n");
  replace_all(s, "\r", "\n");
  // `line_end` is inserted after the escaping, so the brackets of `<br>` stay real markup.
  replace_all(s, "\n", line_end);
  return s;
}

std::string unescape(std::string_view in, std::string_view line_end) {
  std::string s(in);
  // Line marks are read while typed brackets are still entities: `&lt;br&gt;` comes back as the
  // literal text `<br>`, not as a line feed.
  replace_all(s, line_end, "\n");
  replace_all(s, "&lt;", "<");
  replace_all(s, "&gt;", ">");
  replace_all(s, "&quot;", "\"");
  // `&amp;` comes last, so `&amp;lt;` yields `&lt;` and is not decoded a second time into `<`.
  replace_all(s, "&amp;", "&");
  return s;
}

void append_attr(std::string& out, std::string_view name, std::string_view value) {
  out.push_back(' ');
  out.append(name);
  out.append("=\"");
  out.append(escape_attr(value));
  out.push_back('"');
}

bool is_reserved(std::string_view name) {
  return std::find(std::begin(reserved_attrs), std::end(reserved_attrs), name) != std::end(reserved_attrs);
}

bool is_plain_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// The lenient walk over the header: name="value" pairs, stray words skipped.
std::vector<Attr> read_attrs(std::string_view header) {
  std::vector<Attr> attrs;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t eq = header.find("=\"", pos);
    if (eq == std::string_view::npos) break;
    const std::string_view before = header.substr(pos, eq - pos);
    // The name is the last word before `="`: in `type="msg" junk from="a"`, `junk` is skipped and
    // `from` is read.
    const std::size_t sep = before.find_last_of(" \t");
    const std::string_view name = text::trim(sep == std::string_view::npos ? before : before.substr(sep + 1));
    const std::size_t vstart = eq + 2;
    const std::size_t vend = header.find('"', vstart);
    // Without a closing quote the walk stops, and the pairs read so far are kept.
    if (vend == std::string_view::npos) break;
    if (!name.empty()) attrs.emplace_back(std::string(name), unescape_attr(header.substr(vstart, vend - vstart)));
    pos = vend + 1;
  }
  return attrs;
}

}  // namespace

std::string escape_attr(std::string_view s) { return escape(s, "&#10;"); }
std::string escape_body(std::string_view s) { return escape(s, "<br>"); }
std::string unescape_attr(std::string_view s) { return unescape(s, "&#10;"); }
std::string unescape_body(std::string_view s) { return unescape(s, "<br>"); }

std::string write_event(std::string_view type, std::span<const AttrRef> attrs, std::string_view body) {
  std::string out(kOpen);
  append_attr(out, "type", type);
  for (const auto& [name, value] : attrs) append_attr(out, name, value);
  out.push_back('>');
  out.append(escape_body(body));
  out.append(kClose);
  return out;
}

std::string write_event(std::string_view type, std::initializer_list<AttrRef> attrs, std::string_view body) {
  return write_event(type, std::span<const AttrRef>(attrs.begin(), attrs.size()), body);
}

std::string msg_event(std::string_view sender, std::string_view body) {
  return write_event(type_msg, {{"from", sender}}, body);
}

std::string msg_event_with_attrs(std::string_view sender, std::span<const AttrRef> more, std::string_view body) {
  std::vector<AttrRef> all;
  all.reserve(more.size() + 1);
  all.emplace_back("from", sender);
  all.insert(all.end(), more.begin(), more.end());
  return write_event(type_msg, all, body);
}

std::string msg_event_with_attrs(std::string_view sender, std::initializer_list<AttrRef> more, std::string_view body) {
  return msg_event_with_attrs(sender, std::span<const AttrRef>(more.begin(), more.size()), body);
}

std::string user_msg_event(std::string_view sender, std::string_view body) {
  return write_event(type_user_msg, {{"from", sender}}, body);
}

std::string_view event_type_for(bool want_user_msg, const std::optional<EndpointType>& sender_kind) {
  if (!want_user_msg) return type_msg;
  if (!sender_kind) return type_user_msg;
  if (sender_kind->kind == EndpointType::Kind::Custom && sender_kind->text == "gateway") return type_user_msg;
  return type_msg;
}

std::optional<ParsedEvent> parse_event(std::string_view raw) {
  const std::string_view t = text::trim(raw);
  if (!t.starts_with(kOpen)) return std::nullopt;
  // `<EVENT-PART` shares the opening characters, and the hyphen tells it apart.
  if (t.size() > kOpen.size() && t[kOpen.size()] == '-') return std::nullopt;
  const std::size_t gt = t.find('>', kOpen.size());
  if (gt == std::string_view::npos) return std::nullopt;
  const std::size_t after = gt + 1;
  // The length test keeps the two marks from sharing a `>`: in `<EVENT</EVENT>` the first `>` is
  // the last byte, nothing follows it, and the result is none.
  if (t.size() - after < kClose.size() || !t.ends_with(kClose)) return std::nullopt;

  ParsedEvent ev;
  ev.body = unescape_body(t.substr(after, t.size() - kClose.size() - after));
  ev.attrs = read_attrs(t.substr(kOpen.size(), gt - kOpen.size()));
  if (auto ty = attr(ev, "type")) ev.type = std::string(*ty);
  return ev;
}

// The view points into `ev` and lasts only as long as that string is unchanged.
std::optional<std::string_view> attr(const ParsedEvent& ev, std::string_view name) {
  for (const auto& [n, v] : ev.attrs) {
    if (n == name) return std::string_view(v);
  }
  return std::nullopt;
}

std::optional<std::string_view> from_attr(const ParsedEvent& ev) { return attr(ev, "from"); }

bool is_event(std::string_view t) { return t.starts_with("<EVENT ") && t.ends_with(kClose); }

std::vector<Attr> retain_unreserved(std::vector<Attr> attrs) {
  std::erase_if(attrs, [](const Attr& a) { return !is_plain_name(a.first) || is_reserved(a.first); });
  return attrs;
}

std::string strip_reserved_attrs(std::string text) {
  if (!is_event(text)) return text;
  // A plain search comes before parsing; a reserved name found only in the body gets past it but
  // is stopped by `has_reserved` below.
  const bool mentions = std::any_of(std::begin(reserved_attrs), std::end(reserved_attrs),
                                    [&](std::string_view r) { return text.find(r) != std::string::npos; });
  if (!mentions) return text;
  std::optional<ParsedEvent> ev = parse_event(text);
  if (!ev) return text;
  const bool has_reserved =
      std::any_of(ev->attrs.begin(), ev->attrs.end(), [](const Attr& a) { return is_reserved(a.first); });
  if (!has_reserved) return text;

  std::string out(kOpen);
  // `type` is among the parsed attributes, so it keeps its place. Names that are not plain words
  // are dropped here as well, though only when a rewrite is due.
  for (const auto& [name, value] : retain_unreserved(std::move(ev->attrs))) append_attr(out, name, value);
  out.push_back('>');
  out.append(escape_body(ev->body));
  out.append(kClose);
  return out;
}

}  // namespace qel::proto::event
