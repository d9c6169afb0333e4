// The local files a text talks about: the absolute paths it mentions that exist here.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

namespace qel::cli::api {

// At most five, in order of mention, each existing on this node (links followed), no
// two equal; "~/" expands to HOME (else USERPROFILE), and is dropped without either.
std::vector<std::filesystem::path> local_mentioned_paths(std::string_view text);

}  // namespace qel::cli::api
