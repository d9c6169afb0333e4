#include "client/update/release_repo.hpp"

#include "platform/settings.hpp"

namespace qel::client::update {

std::string release_repo() {
  return platform::settings::text(platform::settings::Key::InstallRepo).value_or("Corvane/qel-cv-releases");
}

std::string releases_page() { return "https://github.com/" + release_repo() + "/releases"; }

}  // namespace qel::client::update
