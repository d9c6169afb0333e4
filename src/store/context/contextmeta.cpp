/*
 * Converts the header comment line to a ContextHeader and back, and orders two versions by their
 * vectors. Parsing skips unknown tokens and bad vector items but insists on a valid source and
 * routed time. Sync-style comparison goes through compare_vectors, whose answer precedence turns
 * into which header is newer.
 */
#include "store/context/contextmeta.hpp"

#include "platform/decimal.hpp"
#include "proto/text.hpp"

namespace qel::store::contextmeta {

namespace {

std::optional<std::uint64_t> number(std::string_view s) {
  auto n = platform::parse_u64_decimal(s, platform::LeadingPlus::Allowed);
  if (!n) return std::nullopt;
  return *n;
}

}  // namespace

std::optional<ContextHeader> parse_header(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return parse_header_line(proto::text::first_line(text));
}

std::optional<ContextHeader> parse_header_line(std::string_view line) {
  line = proto::text::trim(line);
  // 7 is the length of both markers together. Without the size test "<!-->" would pass the other
  // two, as its markers overlap, and size() - 7 would wrap.
  if (line.size() < 7 || !line.starts_with("<!--") || !line.ends_with("-->")) return std::nullopt;
  line = proto::text::trim(line.substr(4, line.size() - 7));
  ContextHeader h;
  // Unset and invalid both leave no header; a later token replaces an earlier one.
  std::optional<std::optional<ContextSource>> source;
  // The outer level says a token was seen, the inner one that its value was valid. A bad token
  // after a good one thus voids the header.
  std::optional<std::optional<std::uint64_t>> routed;
  for (auto tok : proto::text::split_white_space(line)) {
    if (tok.starts_with("qel:source=")) {
      auto v = tok.substr(11);
      source = v == "direct" ? std::optional(ContextSource::Direct)
               : v == "llm"  ? std::optional(ContextSource::Llm)
                             : std::nullopt;
    } else if (tok.starts_with("qel:routed_at_ms=")) {
      routed = number(tok.substr(17));
    } else if (tok.starts_with("qel:node=")) {
      h.node = std::string(tok.substr(9));
    } else if (tok.starts_with("qel:vector=")) {
      h.vector = parse_vector(tok.substr(11));
    }
  }
  if (!source || !*source || !routed || !*routed) return std::nullopt;
  h.source = **source;
  h.routed_at_ms = **routed;
  return h;
}

VersionVector parse_vector(std::string_view value) {
  VersionVector v;
  for (;;) {
    const auto comma = value.find(',');
    const auto item = value.substr(0, comma);
    // Splitting at the last colon lets a name contain colons: "a:b:3" is name "a:b" with counter
    // 3.
    if (const auto colon = item.rfind(':'); colon != std::string_view::npos) {
      const auto name = proto::text::trim(item.substr(0, colon));
      const auto n = number(proto::text::trim(item.substr(colon + 1)));
      if (!name.empty() && n) v[std::string(name)] = *n;
    }
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return v;
}

std::string render_vector(const VersionVector& v) {
  std::string out;
  for (const auto& [name, n] : v) {
    if (!out.empty()) out += ',';
    out += name + ":" + std::to_string(n);
  }
  return out;
}

// An absent node and an empty vector are left out, and parse_header_line reads both back as unset.
std::string render_header(const ContextHeader& h) {
  std::string out = "<!-- qel:source=";
  out += h.source == ContextSource::Llm ? "llm" : "direct";
  out += " qel:routed_at_ms=" + std::to_string(h.routed_at_ms);
  if (h.node) out += " qel:node=" + *h.node;
  if (!h.vector.empty()) out += " qel:vector=" + render_vector(h.vector);
  out += " -->";
  return out;
}

// emplace leaves an existing entry alone, so the second step raises it; a lower counter changes
// nothing.
void raise_counter(VersionVector& v, const std::string& name, std::uint64_t counter) {
  auto [it, fresh] = v.emplace(name, counter);
  if (!fresh && it->second < counter) it->second = counter;
}

// Takes the larger counter per name: {a:2, b:1} and {a:1, c:4} give {a:2, b:1, c:4}.
VersionVector merge_vectors(const VersionVector& a, const VersionVector& b) {
  VersionVector out = a;
  for (const auto& [name, n] : b) raise_counter(out, name, n);
  return out;
}

// Each side is asked whether it is ahead anywhere. {a:2} against {a:1, b:1} is Concurrent, since a
// is ahead on one side and b on the other.
VectorOrder compare_vectors(const VersionVector& x, const VersionVector& y) {
  auto more = [](const VersionVector& p, const VersionVector& q) {
    for (const auto& [name, n] : p)
      if (auto it = q.find(name); it == q.end() || n > it->second) return true;
    return false;
  };
  const bool xm = more(x, y), ym = more(y, x);
  if (xm && ym) return VectorOrder::Concurrent;
  if (xm) return VectorOrder::FirstNewer;
  if (ym) return VectorOrder::SecondNewer;
  return VectorOrder::Equal;
}

// The second header is passed as x, so FirstNewer from the comparison means the second is newer.
// Equal and Concurrent both become Neither, and routed_at_ms plays no part.
HeaderPrecedence precedence(const std::optional<ContextHeader>& first, const ContextHeader& second) {
  if (!first) return HeaderPrecedence::SecondNewer;
  switch (compare_vectors(second.vector, first->vector)) {
    case VectorOrder::FirstNewer: return HeaderPrecedence::SecondNewer;
    case VectorOrder::SecondNewer: return HeaderPrecedence::FirstNewer;
    default: return HeaderPrecedence::Neither;
  }
}

}  // namespace qel::store::contextmeta
