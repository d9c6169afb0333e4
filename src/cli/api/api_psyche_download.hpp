// The resume context an agent's session-start hook injects: the durable tiers kept
// for the endpoint, then the drop files not yet taken into them.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "live/context.hpp"
#include "runtime/manifest/manifest.hpp"

namespace qel::cli::api {

// The drop file `name` under `drop_dir` resolved against the perch's cwd, else (marked
// as a fallback) against the process's current directory when only that one exists.
std::optional<live::DropFileRef> resolve_drop_file(const std::optional<std::filesystem::path>& cwd,
                                                   const std::optional<std::filesystem::path>& current_dir,
                                                   const std::optional<std::string>& drop_dir, std::string_view name);

int psyche_download(std::string_view id, const runtime::manifest::Manifest* manifest);

}  // namespace qel::cli::api
