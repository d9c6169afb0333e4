/*
 * Turns endpoint ids, endpoint types and whole addresses from text into values and back. One id
 * check serves all three parts of an address; parse_address splits first, then wraps the check's
 * error with the part it came from. Errors carry two renderings, a sentence for people and a
 * structural form for debugging. Endpoint types go through a single table in both directions, and
 * parsing one cannot fail, since unknown text becomes a custom type.
 */
#include "proto/addr.hpp"


#include "platform/result.hpp"
#include "proto/text.hpp"

namespace qel::proto::identity {

namespace {

// The address delimiters must stay out of this set: parse_address relies on it to refuse a
// leftover `:` or `@` inside a part.
bool allowed_id_char(char32_t c) {
  return (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9') ||
         c == U'-' || c == U'_' || (c >= 0x3040 && c <= 0x30FF) || (c >= 0x4E00 && c <= 0x9FFF);
}

}  // namespace

std::string IdError::message() const {
  struct Visit {
    std::string operator()(const Empty&) const { return "endpoint id must not be empty"; }
    std::string operator()(const TooLong& e) const {
      return "endpoint id too long (" + std::to_string(e.len) + " chars; max " + std::to_string(e.max) + ")";
    }
    std::string operator()(const BadChar& e) const {
      return "endpoint id has a disallowed character " + text::debug_char(e.ch) + " at position " +
             std::to_string(e.pos) +
             " (allowed: A-Z a-z 0-9 - _ and Hiragana/Katakana/Kanji; `:` and `@` are reserved address "
             "delimiters)";
    }
  };
  // Each alternative needs its own overload in Visit; a new one without it does not compile.
  return std::visit(Visit{}, v);
}

std::string IdError::debug() const {
  struct Visit {
    std::string operator()(const Empty&) const { return "Empty"; }
    std::string operator()(const TooLong& e) const {
      return "TooLong { len: " + std::to_string(e.len) + ", max: " + std::to_string(e.max) + " }";
    }
    std::string operator()(const BadChar& e) const {
      return "BadChar { ch: " + text::debug_char(e.ch) + ", pos: " + std::to_string(e.pos) + " }";
    }
  };
  return std::visit(Visit{}, v);
}

std::string fmt_id_error(const IdError& e) { return e.message(); }

qel::Result<void, IdError> check_endpoint_id(std::string_view s) {
  if (s.empty()) return std::unexpected(IdError{IdError::Empty{}});
  // The length is settled before any character is looked at.
  const std::size_t len = text::char_count(s);
  if (len > endpoint_id_max_chars) return std::unexpected(IdError{IdError::TooLong{len, endpoint_id_max_chars}});
  // `pos` counts characters while `i` counts bytes, so for "あ!" the bad character is reported at
  // position 1, although it sits at byte 3.
  std::size_t pos = 0;
  for (std::size_t i = 0; i < s.size(); ++pos) {
    const text::Utf8Char c = text::decode_utf8(s, i);
    if (!c.valid || !allowed_id_char(c.ch)) return std::unexpected(IdError{IdError::BadChar{c.ch, pos}});
    i += c.len;
  }
  return {};
}

}  // namespace qel::proto::identity

namespace qel::proto {

namespace {

struct FixedKind {
  std::string_view text;
  EndpointType::Kind kind;
};

// Read by both parse_endpoint_type and to_text, so a row added here works in both directions.
constexpr FixedKind kFixedKinds[] = {
    {"ready_agent", EndpointType::Kind::ReadyAgent},
    {"live_agent", EndpointType::Kind::LiveAgent},
    {"psyche", EndpointType::Kind::Psyche},
    {"worker", EndpointType::Kind::Worker},
    {"qel_node", EndpointType::Kind::QelNode},
    {"presence_channel", EndpointType::Kind::PresenceChannel},
};

constexpr std::string_view kShellPrefix = "shell:";

}  // namespace

EndpointType parse_endpoint_type(std::string_view s) {
  for (const FixedKind& f : kFixedKinds) {
    if (s == f.text) return {f.kind, {}};
  }
  // "shell:bash" becomes a shell adapter with the text "bash", and "shell:" one with empty text;
  // "shell" without the colon is custom.
  if (s.starts_with(kShellPrefix)) return EndpointType::shell_adapter(std::string(s.substr(kShellPrefix.size())));
  return EndpointType::custom(std::string(s));
}

std::string to_text(const EndpointType& t) {
  for (const FixedKind& f : kFixedKinds) {
    if (t.kind == f.kind) return std::string(f.text);
  }
  if (t.kind == EndpointType::Kind::ShellAdapter) return std::string(kShellPrefix) + t.text;
  // A custom type is written bare, just as parse_endpoint_type took it.
  return t.text;
}

}  // namespace qel::proto

namespace qel::proto::addr {

std::string_view part_name(AddrPart p) {
  switch (p) {
    case AddrPart::Subnet: return "subnet qualifier";
    case AddrPart::Id: return "endpoint id";
    case AddrPart::Node: return "node qualifier";
  }
  // Reached only by a value outside the enumerators above.
  return "endpoint id";
}

namespace {

std::string_view part_debug(AddrPart p) {
  switch (p) {
    case AddrPart::Subnet: return "Subnet";
    case AddrPart::Id: return "Id";
    case AddrPart::Node: return "Node";
  }
  return "Id";
}

}  // namespace

std::string AddrError::message() const {
  return "invalid " + std::string(part_name(part)) + ": " + source.message();
}

std::string AddrError::debug() const {
  return "AddrError { part: " + std::string(part_debug(part)) + ", source: " + source.debug() + " }";
}

std::string fmt_addr_error(const AddrError& e) { return e.message(); }

// Puts the parts back in the order parse_address splits them, without checking them; a part that
// is absent leaves out its delimiter too.
std::string MeshAddress::to_string() const {
  std::string out;
  if (subnet) {
    out += *subnet;
    out.push_back(':');
  }
  out += endpoint;
  if (node) {
    out.push_back('@');
    out += *node;
  }
  return out;
}

qel::Result<MeshAddress, AddrError> parse_address(std::string_view s) {
  std::optional<std::string_view> node;
  std::string_view rest = s;
  // The node is cut off at the last `@` before any `:` is looked for, so "a@b:c" has the node
  // "b:c", which then fails its check, and no subnet. With "a@b@c" the node is "c" and the error
  // falls on the id "a@b".
  if (const auto at = s.rfind('@'); at != std::string_view::npos) {
    node = s.substr(at + 1);
    rest = s.substr(0, at);
  }
  std::optional<std::string_view> subnet;
  std::string_view endpoint = rest;
  // The first `:` splits here, so in "a:b:c" the subnet is "a" and the id "b:c" is refused at
  // position 1.
  if (const auto colon = rest.find(':'); colon != std::string_view::npos) {
    subnet = rest.substr(0, colon);
    endpoint = rest.substr(colon + 1);
  }

  // The id is checked before the qualifiers, so when several parts are bad the error names the id.
  if (auto r = check_endpoint_id(endpoint); !r) return std::unexpected(AddrError{AddrPart::Id, r.error()});
  if (subnet) {
    if (auto r = check_endpoint_id(*subnet); !r) return std::unexpected(AddrError{AddrPart::Subnet, r.error()});
  }
  // A delimiter with nothing beside it still makes a part: "a@" has an empty node and is refused,
  // not read as an address without one.
  if (node) {
    if (auto r = check_endpoint_id(*node); !r) return std::unexpected(AddrError{AddrPart::Node, r.error()});
  }

  // The parts so far are views into `s`; they are copied so that the address can outlive it.
  MeshAddress out;
  out.endpoint = std::string(endpoint);
  if (subnet) out.subnet = std::string(*subnet);
  if (node) out.node = std::string(*node);
  return out;
}

}  // namespace qel::proto::addr
