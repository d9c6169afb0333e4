// The adapter registry's error: one variant per way an operation on the adapters
// root can fail, each with its display text built in one place.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/manifest/manifest_validate.hpp"

namespace qel::runtime::registry {

struct RegistryError {
  enum class Kind : std::uint8_t {
    Io,                          // a: the I/O error's text
    Manifest,                    // manifest: the manifest's error
    NotRegistered,               // a: adapter name
    CorruptRecord,               // a: what is corrupt
    InvalidProfileName,          // a: profile name
    LocalProfileShadowsShipped,  // a: profile name
    LocalProfileNotFound,        // a: profile name
    ShippedProfileReadOnly,      // a: profile name
    InvalidStringsPointer,       // a: the refusal text
    PointerManifestMissing,      // a: adapter name, b: source_dir
    IncompatibleCore,            // a: adapter name, b: running version, c: required version
  };
  Kind kind = Kind::Io;
  std::string a, b, c;
  manifest::ManifestError manifest;

  static RegistryError io(std::string text) { return {Kind::Io, std::move(text), {}, {}, {}}; }
  static RegistryError of(manifest::ManifestError e) {
    RegistryError r{Kind::Manifest, {}, {}, {}, {}};
    r.manifest = std::move(e);
    return r;
  }
  static RegistryError with(Kind k, std::string a, std::string b = {}, std::string c = {}) {
    return {k, std::move(a), std::move(b), std::move(c), {}};
  }

  std::string display() const;
  bool operator==(const RegistryError&) const = default;
};

}  // namespace qel::runtime::registry
