// The work that follows a session taking its perch (listen, bind): the shells it can
// drive, as one message from "qel-shells", and the node's undismissed notifications
// resurfaced into it, each also rendered by the adapter's own `notif` role when the
// manifest declares one. Never fails its caller; it only reports on standard error.
#pragma once

#include <string_view>
#include <vector>

#include "runtime/launch/shell_adapters.hpp"
#include "runtime/manifest/manifest.hpp"
#include "runtime/launch/role_launcher.hpp"

namespace qel::cli {

// A launcher over a copy of the manifest, in the directory of the registered adapter
// of the manifest's name (the first in registry order), or none.
runtime::RoleLauncher adapter_launch_context(const runtime::manifest::Manifest& manifest,
                                             const std::vector<runtime::adapters::LoadedAdapter>& adapters);

}  // namespace qel::cli

namespace qel::cli::api {

inline constexpr std::string_view kShellsSender = "qel-shells";

void on_session_bound(std::string_view name, const runtime::manifest::Manifest* manifest);

}  // namespace qel::cli::api
