// What the self-update commands share: their output lines and the handlers they call
// one another through (the release repository and its page: apply_report.hpp).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qel::cli {

// One line (line breaks inside kept) on standard output or standard error.
void out_text(std::string_view text);
void err_text(std::string_view text);

// The handlers the update commands call one another through.
int cmd_update_fetch(const std::optional<std::string>& channel, const std::optional<std::string>& tag, bool apply);
int cmd_update(bool core_only, bool restart);
// The bare update's code after a leg that is not a core leg ended with `code`: the
// first failure stands, except that 3 (a refusal, the weakest) gives way to a later one.
int fold_leg_code(int composite, int code);

// After a successful apply: the staged documentation bundle, verified again against
// the staged set, becomes the state home's docs directory; every failure leaves the
// old docs and the bundle staged, for the next apply to retry.
void land_staged_docs(const std::filesystem::path& releases_dir);

}  // namespace qel::cli
