// The verdict of applying a staged core release, and the release repository's page
// that the verdicts point at.
#pragma once

#include <string>

#include "client/update/selfupdate_apply.hpp"

namespace qel::cli {

// owner/name: QEL_INSTALL_REPO, else the build's own repository.
std::string release_repo();
// The repository's releases page.
std::string releases_page();

// "v{product}" when there is a product version, else "release {counter}".
std::string release_label(std::uint64_t version, const std::string& product_version);

// Nothing staged: NO_UPDATE on standard output for scripts, and the next step on
// standard error; the exit code, 0.
int report_nothing_staged();

// Prints the outcome's one message; the exit code (0, 1 or 3). The failed outcome is
// the caller's to print.
int report_apply_outcome(const client::selfupdate::ApplyOutcome& outcome);

// `qel update apply [--finish]`; the exit code.
int cmd_update_apply(bool finish);

}  // namespace qel::cli
