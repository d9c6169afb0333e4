/*
 * Manages the small custody files in a perch directory. Deletion treats an already absent file as
 * done, so releasing or removing twice succeeds. The psyche functions share one path helper and
 * one JSON shape, an object with a string session_id.
 */
#include "store/home/custody.hpp"

#include <cerrno>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "platform/fs.hpp"
#include "platform/result.hpp"
#include "store/home/util.hpp"

namespace qel::store::custody {

qel::Result<void, platform::IoError> release_resume_custody(const std::filesystem::path& perch) {
  (void)::unlink((perch / "resume.pid").c_str());
  // ENOENT is the one errno let through; errno is read straight after unlink, before another call
  // can change it.
  if (::unlink((perch / "resume-custody.json").c_str()) != 0 && errno != ENOENT)
    return std::unexpected(platform::from_errno(errno));
  return {};
}

namespace {
std::filesystem::path psyche_custody_path(const std::filesystem::path& perch) { return perch / "psyche-custody.json"; }
}  // namespace

std::optional<std::string> read_psyche_custody(const std::filesystem::path& perch) {
  auto text = platform::fs::read_file(psyche_custody_path(perch));
  if (!text) return std::nullopt;
  // The false argument turns exceptions off: malformed text gives a discarded value, which the
  // is_object test then rejects.
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auto it = j.find("session_id");
  // A session_id of another type, such as {"session_id": 7}, reads as none, because
  // get<std::string> would throw on it.
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

qel::Result<void, platform::IoError> write_psyche_custody(const std::filesystem::path& perch,
                                                          const std::string& session_id) {
  std::error_code ec;
  std::filesystem::create_directories(perch, ec);
  if (ec) return std::unexpected(platform::from_errno(ec.value()));
  return write_file_atomic_fast(psyche_custody_path(perch), nlohmann::json{{"session_id", session_id}}.dump());
}

qel::Result<void, platform::IoError> remove_psyche_custody(const std::filesystem::path& perch) {
  if (::unlink(psyche_custody_path(perch).c_str()) != 0 && errno != ENOENT)
    return std::unexpected(platform::from_errno(errno));
  return {};
}

}  // namespace qel::store::custody
