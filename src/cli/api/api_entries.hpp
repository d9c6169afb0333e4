// What an adapter feeds an endpoint's stores on standard input, and what it can host.
#pragma once

#include <string_view>

#include "runtime/manifest/manifest.hpp"

namespace qel::cli::api {

int capability(const runtime::manifest::Manifest* manifest);
// Appends the entry (trailing white space dropped, one LF added) to history.log.
int history_log(std::string_view id, std::string_view input);

}  // namespace qel::cli::api
