// The live agent's graceful end: its last context is saved before its perch goes
// down; an endpoint without a live-agent session only soft-stops.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "runtime/manifest/manifest.hpp"

namespace qel::cli::api {

int shutdown(std::string_view id, const std::optional<runtime::manifest::Manifest>& manifest,
             const std::optional<std::filesystem::path>& adapter_dir);

}  // namespace qel::cli::api
