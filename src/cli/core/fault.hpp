// Internal failures: a fault in the program's own code that nothing handles (a
// definition and its reader disagreeing, a thread that cannot be started). The report
// goes to standard error and the process ends with 101.
#pragma once

#include <string_view>

namespace qel::cli {

inline constexpr int internal_failure_exit_code = 101;

[[noreturn]] void internal_failure(std::string_view message);

}  // namespace qel::cli
