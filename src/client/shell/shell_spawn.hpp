// Starting the binary of a shell instance: every start parks a fresh link token,
// expands the adapter's spawn template, starts the binary the way its
// `command_receipt` asks (directly, or hosted by the broker in a terminal) and
// records the launch, or undoes itself.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/proc/process.hpp"
#include "platform/result.hpp"
#include "platform/threads.hpp"
#include "runtime/manifest/manifest.hpp"

namespace qel::client::shellhost {

using Path = std::filesystem::path;

qel::Result<std::vector<std::string>, std::string> prepare_spawn(const Path& vunery, std::string_view owner,
                                                                   std::string_view id, std::string_view adapter_name,
                                                                   const std::optional<std::string>& adapter_dir,
                                                                   std::string_view spawn_template);

qel::Result<std::uint32_t, std::string> spawn_shell_process(const Path& vunery, std::string_view owner,
                                                              std::string_view id, std::string_view adapter_name,
                                                              const std::optional<std::string>& adapter_dir,
                                                              const runtime::manifest::Shell& shell);

qel::Result<std::uint32_t, std::string> spawn_via_broker(std::string_view broker_pipe, const Path& vunery,
                                                           std::string_view owner, std::string_view id,
                                                           std::string_view adapter_name,
                                                           const std::optional<std::string>& adapter_dir,
                                                           const runtime::manifest::Shell& shell);

// Reaps a directly started binary once it ends, on a thread of `crew`; a stop of the
// crew ends the wait and leaves the binary running.
void reap_when_ended(std::shared_ptr<platform::ChildProcess> proc,
                     platform::threads::Crew& crew = platform::threads::process_crew());

// The source directory of the adapter a spec resolves to, or none.
std::optional<std::string> adapter_dir_of(const Path& adapters_root, std::string_view spec);

}  // namespace qel::client::shellhost
