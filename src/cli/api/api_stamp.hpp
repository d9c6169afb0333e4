// The picker records which harness adapter an endpoint uses in its info.json.
#pragma once

#include <string_view>

#include "platform/io_error.hpp"
#include "platform/result.hpp"

namespace qel::cli::api {

// Sets the endpoint's `adapter` under the info.json lock, keeping every other field.
// A missing or unreadable record is a not-found error and nothing is written.
qel::Result<void, platform::IoError> stamp_adapter(std::string_view id, std::string_view adapter);

}  // namespace qel::cli::api
