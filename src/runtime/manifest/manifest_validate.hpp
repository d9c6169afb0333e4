// Validation of a read manifest (the cross-key rules), the substitution-key check of
// adapter registration, and small helpers that other parts ask of a manifest.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "runtime/manifest/manifest.hpp"

namespace qel::runtime::manifest {

// The error of loading and validating a manifest.
struct ManifestError {
  enum class Kind : std::uint8_t {
    Parse,           // the TOML reader's error; `detail` is its text
    Validation,      // one broken rule; `detail` is its message
    UnknownProfile,  // a profile asked for by name; `detail` is the name
  };
  Kind kind = Kind::Validation;
  std::string detail;

  static ManifestError parse(std::string text) { return {Kind::Parse, std::move(text)}; }
  static ManifestError validation(std::string message) { return {Kind::Validation, std::move(message)}; }
  static ManifestError unknown_profile(std::string name) { return {Kind::UnknownProfile, std::move(name)}; }

  // "manifest parse error: ...", "manifest invalid: ...", "unknown adapter profile '...'".
  std::string display() const;
  // The display on one line, for diagnostic lines: a parse error's excerpt of the text
  // (its "|" lines) left out, its position, message and key path joined.
  std::string one_line() const;
  // The variant name and the payload in parentheses, the text in double quotes.
  std::string debug() const;
  bool operator==(const ManifestError&) const = default;
};

// Checks the cross-key rules in their fixed order and returns the first broken one.
qel::Result<void, ManifestError> validate_manifest(const Manifest& m);

// Receives one warning line (not yet made one line).
using WarningSink = std::function<void(std::string_view)>;

// Refuses `{key}` placeholders that the node cannot fill, in the declared roles and
// the environment values; the retired role psyche_init only draws MANIFEST_DEAD_KEY
// warnings, written to standard error one line each.
qel::Result<void, ManifestError> check_substitution_keys(const Manifest& m);
qel::Result<void, ManifestError> check_substitution_keys(const Manifest& m, const WarningSink& warn);

// Whether the dotted version `have` is at least `need`: components compared as
// unsigned numbers, anything unreadable counting 0, missing components 0.
bool compare_dotted_versions(std::string_view have, std::string_view need);

inline constexpr std::uint64_t DEFAULT_INVOCATION_BUDGET_SECS = 90;
inline constexpr std::uint64_t MAX_INVOCATION_BUDGET_SECS = 300;

// Seconds a bounded invocation of the role may run: 90 when the role or its budget is
// absent, else the declared value capped at 300 (0 stays 0).
std::uint64_t invocation_budget(const SessionRole* role);
inline std::uint64_t invocation_budget(const std::optional<SessionRole>& role) {
  return invocation_budget(role ? &*role : nullptr);
}

// Every character lower-cased by the Unicode simple case mapping of the C.UTF-8
// locale (ASCII only when that locale is missing); faulty bytes kept as they are.
std::string lower_text(std::string_view s);

// The first keyword of the hint that matches the text, or nothing.
std::optional<std::string> find_matching_hint(const Hint& hint, std::string_view text);

// A literal keyword matches when its lower-cased text occurs in the lower-cased text
// (an empty keyword matches everything); a regular expression matches when it finds
// a match anywhere. An expression that does not compile never matches.
bool keyword_matches(std::string_view keyword, bool regex, std::string_view text);

}  // namespace qel::runtime::manifest
