/*
 * Recovers the readable body from a stored message: a complete EVENT is parsed, a cut one is
 * salvaged by cut_event_body, and other text is shown as stored. cut_note and set_cut_members then
 * report the cut that shown_body recorded.
 */
#include "client/web/message_body.hpp"

#include "client/io_events.hpp"
#include "proto/event.hpp"
#include "proto/json_build.hpp"

namespace qel::client::webserve {

namespace {

constexpr std::string_view kOpen = "<EVENT ";
constexpr std::string_view kClose = "</EVENT>";

// The escaped body of an EVENT text whose end was cut off: after the opening tag (an
// attribute value never holds a bare '>'), without an entity or "<br>" the cut split.
std::optional<std::string_view> cut_event_body(std::string_view text) {
  if (!text.starts_with(kOpen) || text.ends_with(kClose)) return std::nullopt;
  auto tag_end = text.find('>');
  // The cut fell inside the opening tag: an empty body, not none, keeps shown_body from showing
  // the half tag as text.
  if (tag_end == std::string_view::npos) return std::string_view{};
  auto body = text.substr(tag_end + 1);
  // Only an unfinished tail goes: "a &am" becomes "a ", while "a &amp; b" keeps its entity because
  // a ';' follows the last '&'.
  if (auto amp = body.rfind('&'); amp != std::string_view::npos && body.find(';', amp) == std::string_view::npos)
    body = body.substr(0, amp);
  if (auto lt = body.rfind('<'); lt != std::string_view::npos && body.find('>', lt) == std::string_view::npos)
    body = body.substr(0, lt);
  return body;
}

}  // namespace

ShownBody shown_body(const store::msgid::ResolvedMessage& m) {
  ShownBody out;
  // A known whole length alone is enough to mark the copy as cut.
  out.cut = m.cut || m.whole_bytes.has_value();
  out.whole_bytes = m.whole_bytes;
  if (auto ev = proto::event::parse_event(m.body)) {
    out.text = std::move(ev->body);
    return out;
  }
  if (out.cut)
    if (auto body = cut_event_body(m.body)) {
      out.text = proto::event::unescape_body(*body);
      return out;
    }
  out.text = m.body;
  return out;
}

std::string cut_note(const ShownBody& b) {
  std::string note = "cut: the io-log keeps only the first " + std::to_string(client::io::kIoLogPayloadLimit) +
                     " bytes of the delivered text, so the body ends early";
  if (b.whole_bytes) note += "; the whole message was " + std::to_string(*b.whole_bytes) + " bytes";
  return note;
}

void set_cut_members(proto::json::JsonValue& obj, const ShownBody& b) {
  if (!b.cut) return;
  proto::json::set(obj, "cut", proto::json::make_bool(true));
  if (b.whole_bytes) proto::json::set(obj, "whole_bytes", proto::json::make_number(*b.whole_bytes));
}

}  // namespace qel::client::webserve
