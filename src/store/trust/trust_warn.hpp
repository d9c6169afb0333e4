// The TRUST WARNING block delivered ahead of a message that only an access rule let
// in, the per-endpoint override of its advisory (identity/trust/trust-warnings/<id>),
// and the per-session markers of senders already warned
// (sessions/<key>/trust-warned/<marker>).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/io_error.hpp"
#include "platform/result.hpp"

namespace qel::store::trustwarn {

using IoError = platform::IoError;

struct WarnSender {
  enum class Kind { Proven, Unproven };
  Kind kind = Kind::Unproven;
  // The sender endpoint as the message names it (proven), else the sending node's key.
  std::string text;

  static WarnSender proven(std::string endpoint) { return {Kind::Proven, std::move(endpoint)}; }
  static WarnSender unproven(std::string node) { return {Kind::Unproven, std::move(node)}; }
};

inline constexpr std::size_t override_limit = 2000;

struct OverrideError {
  struct Empty {
    bool operator==(const Empty&) const = default;
  };
  struct TooLong {
    std::size_t count = 0;
    bool operator==(const TooLong&) const = default;
  };
  std::variant<Empty, TooLong> v;
  bool operator==(const OverrideError&) const = default;
};

std::string fmt_override_error(const OverrideError& e);

// The default advisory: four lines, no final line feed.
std::string_view default_advisory();

// The whole block, ending in a line feed.
std::string warning_text(const WarnSender& sender, std::optional<std::string_view> override_text);

// The endpoint's override, trailing white space removed; none when the id is not
// valid, the file is missing or unreadable, or it holds only white space.
std::optional<std::string> read_override(std::string_view endpoint);

// The text with trailing white space removed, or why it cannot be an override.
qel::Result<std::string, OverrideError> validate_override(std::string_view text);

// Invalid input with the id's error text when the endpoint id is not valid.
qel::Result<void, IoError> check_name(std::string_view endpoint);

qel::Result<void, IoError> set_override(std::string_view endpoint, std::string_view text);
// Whether a file was removed.
qel::Result<bool, IoError> reset_override(std::string_view endpoint);

// "endpoint-<id>" or "node-<node>"; none for a sender text that cannot name a file.
std::optional<std::string> marker_name(const WarnSender& sender);

// True unless the session already holds this sender's marker (or existence cannot
// be told, or the sender has no marker name).
bool should_warn(std::string_view session_key, const WarnSender& sender);
// Records the sender as warned in that session; failures are ignored.
void mark_warned(std::string_view session_key, const WarnSender& sender);

}  // namespace qel::store::trustwarn
