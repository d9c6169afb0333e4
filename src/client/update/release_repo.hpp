// Where releases come from: the repository named by QEL_INSTALL_REPO (owner/name), or
// the project's own, on the code-hosting service at QEL_GITHUB_ORIGIN (a mirror may
// stand in), and its releases page there.
#pragma once

#include <string>

namespace qel::client::update {

std::string release_repo();
// QEL_GITHUB_ORIGIN without a trailing slash, or https://github.com.
std::string github_web_origin();
std::string releases_page();

}  // namespace qel::client::update
