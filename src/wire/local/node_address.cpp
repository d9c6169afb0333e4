#include "wire/local/node_address.hpp"

#include <arpa/inet.h>

#include <cctype>
#include <charconv>

#include "platform/result.hpp"
#include "proto/base32.hpp"
#include "proto/identity.hpp"
#include "proto/json_build.hpp"
#include "wire/codec/codec_util_impl.hpp"

namespace qel::wire::msg {

namespace json = proto::json;

namespace {

using Transport = NodeAddress::Transport;

json::OffsetError single_key_error(const json::Node& n) {
  return json::custom(n.begin, "invalid value: map, expected map with a single key");
}

// A u8 array.
json::Result<std::string> read_byte_array(const json::Node& n) {
  if (n.kind != json::Kind::Array) return std::unexpected(json::invalid_type(n, "a sequence"));
  std::string out;
  out.reserve(n.items.size());
  for (auto& it : n.items) {
    auto b = json::Codec<std::uint8_t>::read(it);
    if (!b) return std::unexpected(b.error());
    out += static_cast<char>(*b);
  }
  return out;
}

constexpr std::size_t kInlineCap = 30;

// {"Inline": {"size": n, "data": [30 bytes]}} or {"Heap": [bytes]}.
json::Result<std::string> read_custom_data(const json::Node& n) {
  static const std::vector<std::string_view> names = {"Inline", "Heap"};
  if (n.kind != json::Kind::Object) return std::unexpected(json::invalid_type(n, "string or map"));
  if (n.members.size() != 1) return std::unexpected(single_key_error(n));
  const auto& m = n.members[0];
  const json::Node& v = *m.value;
  if (m.key == "Heap") return read_byte_array(v);
  if (m.key != "Inline") return std::unexpected(json::unknown_variant(m.key_end, m.key, names));
  if (v.kind != json::Kind::Object) return std::unexpected(json::invalid_type(v, "struct Inline"));
  const json::Node* size = nullptr;
  const json::Node* data = nullptr;
  for (auto& f : v.members) {
    if (f.key == "size") size = f.value.get();
    if (f.key == "data") data = f.value.get();
  }
  if (!size) return std::unexpected(json::missing_field(v.end, "size"));
  if (!data) return std::unexpected(json::missing_field(v.end, "data"));
  auto sz = json::Codec<std::uint8_t>::read(*size);
  if (!sz) return std::unexpected(sz.error());
  auto bytes = read_byte_array(*data);
  if (!bytes) return std::unexpected(bytes.error());
  if (bytes->size() != kInlineCap)
    return std::unexpected(json::custom(
        data->end, "invalid length " + std::to_string(bytes->size()) + ", expected an array of length 30"));
  // A size beyond the inline buffer is refused rather than cut to fit.
  if (*sz > kInlineCap)
    return std::unexpected(json::custom(size->end, "invalid value: integer `" + std::to_string(*sz) +
                                                       "`, expected an inline size of at most 30"));
  return bytes->substr(0, *sz);
}

json::Result<Transport> read_transport(const json::Node& n) {
  static const std::vector<std::string_view> names = {"Relay", "Ip", "Custom"};
  if (n.kind == json::Kind::String) {
    for (auto name : names)
      if (name == n.text)
        return std::unexpected(json::custom(n.end, "invalid type: unit variant, expected newtype variant"));
    return std::unexpected(json::unknown_variant(n.end, n.text, names));
  }
  if (n.kind != json::Kind::Object) return std::unexpected(json::invalid_type(n, "string or map"));
  if (n.members.size() != 1) return std::unexpected(single_key_error(n));
  const auto& m = n.members[0];
  const json::Node& v = *m.value;
  if (m.key == "Relay") {
    auto s = json::Codec<std::string>::read(v);
    if (!s) return std::unexpected(s.error());
    return NodeAddress::Relay{std::move(*s)};
  }
  if (m.key == "Ip") {
    auto s = json::Codec<std::string>::read(v);
    if (!s) return std::unexpected(s.error());
    auto a = parse_socket_addr(*s);
    if (!a) return std::unexpected(json::custom(v.end, a.error()));
    return NodeAddress::Ip{std::move(*a)};
  }
  if (m.key == "Custom") {
    if (v.kind != json::Kind::Object) return std::unexpected(json::invalid_type(v, "struct CustomAddr"));
    const json::Node* id = nullptr;
    const json::Node* data = nullptr;
    for (auto& f : v.members) {
      if (f.key == "id") id = f.value.get();
      if (f.key == "data") data = f.value.get();
    }
    if (!id) return std::unexpected(json::missing_field(v.end, "id"));
    if (!data) return std::unexpected(json::missing_field(v.end, "data"));
    auto i = json::Codec<std::uint64_t>::read(*id);
    if (!i) return std::unexpected(i.error());
    auto d = read_custom_data(*data);
    if (!d) return std::unexpected(d.error());
    return NodeAddress::Custom{*i, std::move(*d)};
  }
  return std::unexpected(json::unknown_variant(m.key_end, m.key, names));
}

struct TransportList {
  static json::Result<std::vector<Transport>> read(const json::Node& n) {
    if (n.kind != json::Kind::Array) return std::unexpected(json::invalid_type(n, "a sequence"));
    std::vector<Transport> out;
    for (auto& it : n.items) {
      auto t = read_transport(it);
      if (!t) return std::unexpected(t.error());
      bool seen = false;
      for (auto& o : out) seen = seen || o == *t;
      if (!seen) out.push_back(std::move(*t));
    }
    return out;
  }
  static json::ordered_json write(const std::vector<Transport>& v) {
    json::ordered_json a = json::ordered_json::array();
    for (auto& t : v) {
      json::ordered_json e = json::ordered_json::object();
      if (auto* r = std::get_if<NodeAddress::Relay>(&t)) {
        e["Relay"] = r->url;
      } else if (auto* ip = std::get_if<NodeAddress::Ip>(&t)) {
        e["Ip"] = ip->addr;
      } else {
        auto& c = std::get<NodeAddress::Custom>(t);
        json::ordered_json data = json::ordered_json::object();
        if (c.data.size() <= kInlineCap) {
          json::ordered_json bytes = json::ordered_json::array();
          for (std::size_t i = 0; i < kInlineCap; ++i)
            bytes.push_back(i < c.data.size() ? static_cast<unsigned char>(c.data[i]) : 0);
          data["Inline"] = json::ordered_json{{"size", c.data.size()}, {"data", std::move(bytes)}};
        } else {
          json::ordered_json bytes = json::ordered_json::array();
          for (unsigned char b : c.data) bytes.push_back(b);
          data["Heap"] = std::move(bytes);
        }
        json::ordered_json custom = json::ordered_json::object();
        custom["id"] = c.id;
        custom["data"] = std::move(data);
        e["Custom"] = std::move(custom);
      }
      a.push_back(std::move(e));
    }
    return a;
  }
};

struct AddrWire {
  std::string id;
  std::vector<Transport> addrs;
  static const json::RecordDef<AddrWire>& json_def() {
    static const json::RecordDef<AddrWire> d{
        "NodeAddr", {json::field("id", &AddrWire::id), codec::field_as<TransportList>("addrs", &AddrWire::addrs)}};
    return d;
  }
};

bool parse_port(std::string_view s, std::uint16_t& port) {
  if (s.empty() || s.size() > 5) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  unsigned v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  if (v > 65535) return false;
  port = static_cast<std::uint16_t>(v);
  return true;
}

}  // namespace

qel::Result<std::string, std::string> parse_socket_addr(std::string_view text) {
  const std::string bad = "invalid socket address syntax";
  std::uint16_t port = 0;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return std::unexpected(bad);
    if (!parse_port(text.substr(close + 2), port)) return std::unexpected(bad);
    std::string_view host = text.substr(1, close - 1);
    std::string_view scope;
    if (auto pct = host.find('%'); pct != std::string_view::npos) {
      scope = host.substr(pct + 1);
      host = host.substr(0, pct);
      std::uint32_t sid = 0;
      auto [p, ec] = std::from_chars(scope.data(), scope.data() + scope.size(), sid);
      if (scope.empty() || ec != std::errc() || p != scope.data() + scope.size()) return std::unexpected(bad);
      scope = sid == 0 ? std::string_view() : scope;
    }
    in6_addr a6{};
    if (inet_pton(AF_INET6, std::string(host).c_str(), &a6) != 1) return std::unexpected(bad);
    char buf[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, &a6, buf, sizeof buf);
    std::string out = "[";
    out += buf;
    if (!scope.empty()) {
      out += '%';
      out += std::to_string(std::stoul(std::string(scope)));
    }
    out += "]:" + std::to_string(port);
    return out;
  }
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected(bad);
  if (!parse_port(text.substr(colon + 1), port)) return std::unexpected(bad);
  std::string host(text.substr(0, colon));
  // inet_pton takes only the dotted quad of four decimal parts, as wanted.
  in_addr a4{};
  if (host.empty() || inet_pton(AF_INET, host.c_str(), &a4) != 1) return std::unexpected(bad);
  char buf[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a4, buf, sizeof buf);
  return std::string(buf) + ":" + std::to_string(port);
}

qel::Result<std::array<std::uint8_t, 32>, std::string> parse_node_id(std::string_view text) {
  std::array<std::uint8_t, 32> bytes{};
  if (text.size() == 64) {
    for (char c : text)
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::unexpected(std::string("invalid hex"));
    for (std::size_t i = 0; i < 32; ++i) {
      auto nib = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
      bytes[i] = static_cast<std::uint8_t>((nib(text[2 * i]) << 4) | nib(text[2 * i + 1]));
    }
  } else {
    std::string upper(text);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto dec = proto::base32::decode(upper);
    if (!dec) return std::unexpected(std::string("invalid base32"));
    if (dec->size() != 32)
      return std::unexpected("bad length: expected 32 bytes, got " + std::to_string(dec->size()));
    std::copy(dec->begin(), dec->end(), bytes.begin());
  }
  auto key = proto::identity::public_key_from_bytes(std::span<const std::uint8_t, 32>(bytes));
  if (!key) return std::unexpected(key.error().message());
  return bytes;
}

qel::Result<NodeAddress, NodeAddressError> read_node_address(const json::JsonValue& v) {
  auto w = json::from_value<AddrWire>(v);
  if (!w) return std::unexpected(NodeAddressError{false, w.error().text()});
  auto id = parse_node_id(w->id);
  if (!id) return std::unexpected(NodeAddressError{true, id.error()});
  return NodeAddress{*id, std::move(w->addrs)};
}

json::JsonValue write_node_address(const NodeAddress& a) {
  auto o = json::make_object();
  json::set(o, "id", json::make_string(proto::identity::to_hex(std::span<const std::uint8_t, 32>(a.id))));
  json::set(o, "addrs", json::JsonValue(TransportList::write(a.addrs)));
  return o;
}

}  // namespace qel::wire::msg
