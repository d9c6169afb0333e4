// Resume custody of an endpoint: resume-custody.json (and its older plain form
// resume.pid) in the perch, naming the process that holds the endpoint's resume.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/io_error.hpp"
#include "platform/result.hpp"

namespace qel::store::custody {

// Deletes resume.pid (any error ignored), then resume-custody.json; a missing file is
// success, any other deletion error is returned.
qel::Result<void, platform::IoError> release_resume_custody(const std::filesystem::path& perch);

// psyche-custody.json in a psyche's perch: the psyche's own session id.
std::optional<std::string> read_psyche_custody(const std::filesystem::path& perch);
// Written atomically, the directory made when missing.
qel::Result<void, platform::IoError> write_psyche_custody(const std::filesystem::path& perch,
                                                          const std::string& session_id);
// A missing file is success.
qel::Result<void, platform::IoError> remove_psyche_custody(const std::filesystem::path& perch);

}  // namespace qel::store::custody
