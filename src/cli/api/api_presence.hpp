// Where the user or agent was last active on this node, and who drives an endpoint.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qel::cli::api {

// {"last_active_endpoint":"{id}","ts":"{secs}"}, compact.
std::string presence_json(std::string_view id, std::uint64_t secs);
int presence(std::string_view id);
int driven_by(std::string_view id);

}  // namespace qel::cli::api
