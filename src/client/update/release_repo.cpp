#include "client/update/release_repo.hpp"

#include <cstdlib>

#include "platform/settings.hpp"

namespace qel::client::update {

std::string release_repo() {
  return platform::settings::text(platform::settings::Key::InstallRepo).value_or("Corvane/qel-cv-releases");
}

std::string github_web_origin() {
  const char* v = std::getenv("QEL_GITHUB_ORIGIN");
  std::string s = v && *v ? std::string(v) : std::string("https://github.com");
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// The page of the origin the releases are fetched from, so a mirror's user is sent there.
std::string releases_page() { return github_web_origin() + "/" + release_repo() + "/releases"; }

}  // namespace qel::client::update
