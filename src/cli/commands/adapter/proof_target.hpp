// What the adapter proofs run against: a registered adapter, or an install directory
// or manifest file on disk, with the option's profile overlay applied.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "runtime/manifest/manifest.hpp"

namespace qel::cli::adapter {

// The session id a proof fills in where none is given.
inline constexpr const char* kProofSession = "proof-session";

struct ProofTarget {
  std::optional<std::string> install_dir;
  runtime::manifest::Manifest manifest;
};

qel::Result<ProofTarget, std::string> resolve_proof_target(const std::filesystem::path& root, std::string_view option,
                                                           const std::optional<std::string>& dir,
                                                           const std::optional<std::string>& manifest);

}  // namespace qel::cli::adapter
