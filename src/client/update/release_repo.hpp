// Where releases come from: the repository named by QEL_INSTALL_REPO (owner/name), or
// the project's own, and its releases page.
#pragma once

#include <string>

namespace qel::client::update {

std::string release_repo();
std::string releases_page();

}  // namespace qel::client::update
