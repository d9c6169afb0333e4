// Bounded invocation: a short-lived program run to its end under a time budget, fed
// optional bytes on standard input, its standard output and error collected, and
// killed when the budget runs out. Command templates and manifest roles both run
// through the one waiting loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/proc/process.hpp"
#include "platform/result.hpp"
#include "runtime/launch/role_launcher.hpp"
#include "runtime/launch/templates.hpp"

namespace qel::runtime {

struct BoundedOutput {
  std::string stdout_text;  // empty whole when not valid UTF-8
  std::string stderr_text;
  platform::ExitStatus status;
  // The exit code, none for a program ended by a signal.
  std::optional<std::uint32_t> code() const {
    if (status.signal) return std::nullopt;
    return status.code;
  }
};

// "Some(3)", or "None" when the program ended without a code.
std::string exit_code_debug(const std::optional<std::uint32_t>& code);

using Budget = std::chrono::nanoseconds;

qel::Result<BoundedOutput, InvokeError> invoke_bounded(std::string_view tmpl, const TemplateValues& values,
                                                         Budget budget,
                                                         const std::optional<std::string>& input = std::nullopt);
qel::Result<BoundedOutput, InvokeError> invoke_bounded_with_input(std::string_view tmpl, const TemplateValues& values,
                                                                    Budget budget,
                                                                    const std::optional<std::string>& input,
                                                                    const std::optional<std::string>& adapter_dir);

// A manifest role of the launcher run under the budget.
qel::Result<BoundedOutput, InvokeError> run_bounded_with_input(const RoleLauncher& l, std::string_view role,
                                                                 const TemplateValues& values, Budget budget,
                                                                 const std::optional<std::string>& input);
qel::Result<BoundedOutput, InvokeError> run_bounded(const RoleLauncher& l, std::string_view role,
                                                      const TemplateValues& values, Budget budget);

}  // namespace qel::runtime
