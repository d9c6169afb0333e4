// What an adapter feeds an endpoint's stores on standard input, and what it can host.
#pragma once

#include <string_view>

#include "runtime/manifest/manifest.hpp"

namespace qel::cli::api {

int capability(const runtime::manifest::Manifest* manifest);
// Appends the entry (trailing white space dropped, one LF added) to history.log.
int history_log(std::string_view id, std::string_view input);
// Appends one checked digest record (trimmed, one LF added) to digest.log, then asks
// the digest hub to rebuild the endpoint's digest; a missing daemon is no failure.
int digest_entry(std::string_view id, std::string_view input);

}  // namespace qel::cli::api
