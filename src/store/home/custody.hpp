// Resume custody of an endpoint: resume-custody.json (and its older plain form
// resume.pid) in the perch, naming the process that holds the endpoint's resume.
#pragma once

#include <expected>
#include <filesystem>

#include "platform/io_error.hpp"
#include "platform/result.hpp"

namespace qel::store::custody {

// Deletes resume.pid (any error ignored), then resume-custody.json; a missing file is
// success, any other deletion error is returned.
qel::Result<void, platform::IoError> release_resume_custody(const std::filesystem::path& perch);

}  // namespace qel::store::custody
