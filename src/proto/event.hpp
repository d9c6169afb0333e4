// EVENT text: the one-line, XML-like form in which a delivered message reaches a
// session, e.g. <EVENT type="msg" from="ops:alice@n1">hello<br>there</EVENT>.
//
// Agents read these texts themselves, so the escaping is fixed byte for byte:
// & < > " become entities, CR LF and lone CR become LF, and LF becomes "&#10;" in an
// attribute value and "<br>" in the body.
#pragma once

#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proto/addr.hpp"

namespace qel::proto::event {

// An attribute handed to a writer, borrowed for the call. Names are plain words of
// ASCII letters, digits, '-' and '_'; writers do not check them.
using AttrRef = std::pair<std::string_view, std::string_view>;
// An attribute read back: (name, unescaped value).
using Attr = std::pair<std::string, std::string>;

inline constexpr std::string_view type_msg = "msg";
inline constexpr std::string_view type_user_msg = "user-msg";

// Composed only by the receiving side; removed from whatever a sender delivers.
inline constexpr std::string_view reserved_attrs[] = {"mnemonics-json", "trust-warning"};

std::string escape_attr(std::string_view s);
std::string escape_body(std::string_view s);
std::string unescape_attr(std::string_view s);
std::string unescape_body(std::string_view s);

// <EVENT type="{type}" {name}="{value}"...>{body}</EVENT>, type first.
std::string write_event(std::string_view type, std::span<const AttrRef> attrs, std::string_view body);
std::string write_event(std::string_view type, std::initializer_list<AttrRef> attrs, std::string_view body);

// type "msg", from = sender.
std::string msg_event(std::string_view sender, std::string_view body);
// type "msg", from = sender first, then `more` in order.
std::string msg_event_with_attrs(std::string_view sender, std::span<const AttrRef> more, std::string_view body);
std::string msg_event_with_attrs(std::string_view sender, std::initializer_list<AttrRef> more, std::string_view body);
// type "user-msg", from = sender.
std::string user_msg_event(std::string_view sender, std::string_view body);

// "user-msg" only when asked for and the sender is user-backed: no kind (the local
// user's own command line) or the custom kind exactly "gateway". Otherwise "msg".
std::string_view event_type_for(bool want_user_msg, const std::optional<EndpointType>& sender_kind);

struct ParsedEvent {
  std::vector<Attr> attrs;          // header order, `type` included
  std::optional<std::string> type;  // first attribute named exactly "type"
  std::string body;                 // unescaped
  bool operator==(const ParsedEvent&) const = default;
};

// Reads an EVENT text (trimmed of white space first). Never fails loudly: a text that
// is not an EVENT gives none, a malformed attribute only ends or skips the attribute
// walk. EVENT-PART texts are not events.
std::optional<ParsedEvent> parse_event(std::string_view text);

// First attribute with exactly this name.
std::optional<std::string_view> attr(const ParsedEvent& ev, std::string_view name);
std::optional<std::string_view> from_attr(const ParsedEvent& ev);

// The text as it is begins with "<EVENT " and ends with "</EVENT>"; nothing else is
// checked and nothing is trimmed.
bool is_event(std::string_view text);

// The attributes that may be written back: name not empty, only ASCII letters,
// digits, '-' and '_', and not reserved. Order kept.
std::vector<Attr> retain_unreserved(std::vector<Attr> attrs);

// Removes reserved attributes from an EVENT's header, re-writing the event. A text
// that needs no change is handed back as it came in (moved through, not copied).
std::string strip_reserved_attrs(std::string text);

}  // namespace qel::proto::event
