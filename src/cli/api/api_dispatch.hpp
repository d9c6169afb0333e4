// `qel api VERB`: runs the chosen verb (verbs/, one file each); a verb with a body
// first makes sure the daemon runs and resolves the adapter manifest from the group
// options.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "cli/api/defs_api.hpp"
#include "cli/route/daemon_ensure.hpp"
#include "platform/result.hpp"
#include "runtime/manifest/manifest.hpp"

namespace qel::cli::api {

// What the dispatcher lends to a verb body.
struct ApiContext {
  std::optional<std::string> adapter_spec;
  std::optional<runtime::manifest::Manifest> manifest;
  std::optional<std::filesystem::path> adapter_dir;
  bool json = false;
  const runtime::manifest::Manifest* manifest_ptr() const { return manifest ? &*manifest : nullptr; }
};

// The context, or the exit code of a refusal whose verdict is already written.
qel::Result<ApiContext, int> resolve_context(const ApiArgs& args, bool json);

int api_dispatch(const ApiArgs& args, bool json);

}  // namespace qel::cli::api
