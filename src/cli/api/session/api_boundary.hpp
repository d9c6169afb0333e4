// The ends of a harness session for its perch: a context clear or compaction rebinds
// the perch to the new session; the session's end tears it down softly or wipes it.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

namespace qel::cli::api {

int boundary(std::string_view mode, std::string_view id, std::string_view to_session);

// Sub-directories of the perch's `nested` with a readable info.json and a ready
// marker, in directory order.
std::vector<std::filesystem::path> live_nested_children(std::string_view id);

int session_end(std::string_view id, bool erase);

}  // namespace qel::cli::api
