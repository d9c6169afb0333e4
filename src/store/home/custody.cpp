#include "store/home/custody.hpp"

#include <cerrno>

#include <unistd.h>

#include "platform/result.hpp"

namespace qel::store::custody {

qel::Result<void, platform::IoError> release_resume_custody(const std::filesystem::path& perch) {
  (void)::unlink((perch / "resume.pid").c_str());
  if (::unlink((perch / "resume-custody.json").c_str()) != 0 && errno != ENOENT)
    return std::unexpected(platform::from_errno(errno));
  return {};
}

}  // namespace qel::store::custody
