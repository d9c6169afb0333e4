// One bounded turn of an endpoint's psyche through the adapter's psyche_resume role,
// the reply events in its answer, and the echo commune role that turns recent history
// into a brief. Failures come back classified; nothing here retries or counts.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/result.hpp"
#include "runtime/launch/bounded.hpp"
#include "wire/local/psyche_harvest.hpp"

namespace qel::live {

using RoleKeys = runtime::TemplateValues;
// Runs a role of the adapter under a budget with optional standard input.
using RoleInvoker = std::function<qel::Result<runtime::BoundedOutput, runtime::InvokeError>(
    std::string_view role, const RoleKeys& keys, std::chrono::nanoseconds budget,
    const std::optional<std::string>& input)>;

RoleInvoker launcher_invoker(runtime::RoleLauncher launcher);

using ExitCode = std::optional<std::uint32_t>;

struct PsycheTurnError {
  struct Runtime {
    runtime::InvokeError error;
  };
  struct NullStdout {};
  struct Exited {
    std::string stderr_text, stdout_text;
    ExitCode status;
  };
  std::variant<Runtime, NullStdout, Exited> v;
  std::string text() const;
};

struct EchoCommuneError {
  struct Spawn {
    runtime::InvokeError error;
  };
  struct Exited {
    std::string stderr_text;
    ExitCode status;
  };
  struct Route {
    std::string error;
  };
  std::variant<Spawn, Exited, Route> v;
  std::string text() const;
};

// One answer line of a turn: a reply or a notification, with its body.
using TurnReply = wire::psyche::HarvestedEvent;

// The role's stdout, untrimmed.
qel::Result<std::string, PsycheTurnError> run_psyche_turn(const RoleInvoker& invoke, const RoleKeys& keys,
                                                          std::chrono::nanoseconds budget, std::string_view input);
std::vector<TurnReply> parse_turn_replies(std::string_view stdout_text);
// The brief: "Source: echo-commune", then the role's output.
qel::Result<std::string, EchoCommuneError> run_echo_commune_role(const RoleInvoker& invoke, const RoleKeys& keys,
                                                                 std::string_view endpoint,
                                                                 const std::vector<std::string>& lines,
                                                                 std::chrono::nanoseconds budget);

std::string display_exit_status(const ExitCode& code);
std::string flatten_line_breaks(std::string_view s);
bool is_budget_timeout(const runtime::InvokeError& e);

}  // namespace qel::live
