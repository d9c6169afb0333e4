// Verdict lines shared by many commands, kept apart from the dispatcher so that a
// handler can give one without depending on the table that calls it.
#pragma once

#include <string_view>

namespace qel::cli {

// The verdict of a command whose handler this build does not have yet: one refusal
// line on standard error, nothing done, exit code 1. Each dispatch row calls it until
// its handler lands.
int not_provided_yet(std::string_view command_path);

}  // namespace qel::cli
