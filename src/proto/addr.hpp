// Endpoint ids, endpoint addresses and endpoint kinds.
//
// An endpoint id is also the name of the endpoint's directory in the state home, and
// the same rules cover the subnet and node qualifiers of an address; `:` and `@` can
// never occur in an id, which is what makes them safe as address delimiters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "platform/result.hpp"

namespace qel::proto::identity {

inline constexpr std::size_t endpoint_id_max_chars = 64;

// Why a text is not an endpoint id.
struct IdError {
  struct Empty {
    bool operator==(const Empty&) const = default;
  };
  struct TooLong {
    std::size_t len = 0;  // characters, not bytes
    std::size_t max = endpoint_id_max_chars;
    bool operator==(const TooLong&) const = default;
  };
  struct BadChar {
    char32_t ch = 0;      // U+FFFD stands for a byte that is not valid UTF-8
    std::size_t pos = 0;  // 0-based, in characters
    bool operator==(const BadChar&) const = default;
  };

  std::variant<Empty, TooLong, BadChar> v;

  // The user-facing message.
  std::string message() const;
  // Record-style form for log lines: Empty, TooLong { len: 65, max: 64 },
  // BadChar { ch: ':', pos: 3 }.
  std::string debug() const;
  bool operator==(const IdError&) const = default;
};

// 1-64 characters from A-Z a-z 0-9 - _ U+3040-U+30FF U+4E00-U+9FFF, nothing changed
// (no case folding or normalisation). Text that is not valid UTF-8 fails at its first
// faulty byte.
qel::Result<void, IdError> check_endpoint_id(std::string_view text);

std::string fmt_id_error(const IdError& e);

}  // namespace qel::proto::identity

namespace qel::proto {

// The kind stored for an endpoint. Every text maps to a kind.
struct EndpointType {
  enum class Kind : std::uint8_t {
    ReadyAgent,
    LiveAgent,
    Psyche,
    Worker,
    QelNode,
    PresenceChannel,
    ShellAdapter,  // `text` is the shell adapter's name
    Custom,        // `text` is the whole stored text
  };

  Kind kind = Kind::Custom;
  std::string text{};  // empty for the six fixed kinds

  static EndpointType shell_adapter(std::string name) { return {Kind::ShellAdapter, std::move(name)}; }
  static EndpointType custom(std::string text) { return {Kind::Custom, std::move(text)}; }

  bool operator==(const EndpointType&) const = default;
};

// Exact, case-sensitive match of the six fixed spellings, then "shell:<name>", else
// Custom with the whole text.
EndpointType parse_endpoint_type(std::string_view text);

// The stored text form: "ready_agent", ..., "shell:" + name, or the custom text.
std::string to_text(const EndpointType& t);

}  // namespace qel::proto

namespace qel::proto::addr {

using identity::check_endpoint_id;
using identity::IdError;
using proto::EndpointType;
using proto::parse_endpoint_type;

enum class AddrPart : std::uint8_t { Subnet, Id, Node };

// "subnet qualifier", "endpoint id", "node qualifier".
std::string_view part_name(AddrPart p);

struct AddrError {
  AddrPart part = AddrPart::Id;
  IdError source;

  // "invalid {part name}: {id error message}".
  std::string message() const;
  // AddrError { part: Node, source: Empty }
  std::string debug() const;
  bool operator==(const AddrError&) const = default;
};

std::string fmt_addr_error(const AddrError& e);

// endpoint, subnet:endpoint, endpoint@node or subnet:endpoint@node.
struct MeshAddress {
  std::string endpoint;
  std::optional<std::string> subnet;
  std::optional<std::string> node;

  bool fully_qualified() const { return subnet.has_value() && node.has_value(); }
  // The text form above.
  std::string to_string() const;
  bool operator==(const MeshAddress&) const = default;
};

// Splits at the last '@', then at the first ':' of what precedes it; checks the
// endpoint id, then the subnet, then the node, reporting the first failure. The text
// is taken as it is, not trimmed.
qel::Result<MeshAddress, AddrError> parse_address(std::string_view text);

}  // namespace qel::proto::addr
