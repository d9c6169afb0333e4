/*
 * Runs two adapter roles through a caller-supplied invoker and sorts the results into output or a
 * typed error. A run that could not be carried out, a run that ended badly and, for the psyche
 * turn, a run that printed nothing stay separate cases, because their messages need different
 * details. The echo role also files its output as a context record before returning the brief. The
 * text methods turn the errors into messages and shorten long output on the way.
 */
#include "live/turn.hpp"

#include "live/context.hpp"
#include "proto/overload.hpp"
#include "proto/text.hpp"

namespace qel::live {

namespace {

constexpr std::size_t kTailBytes = 500;

// Gives the end of the output as one line for an error message. Blank output becomes a visible
// marker, so the message does not simply stop after its label.
std::string stdout_tail(std::string_view out) {
  auto t = proto::text::trim(out);
  if (t.empty()) return "<EMPTY>";
  if (t.size() <= kTailBytes) return flatten_line_breaks(t);
  // The cut is made in bytes and may land inside a UTF-8 character, so the start moves forward
  // past continuation bytes. For 600 trimmed bytes it begins at 100, and at 102 if bytes 100 and
  // 101 continue a character.
  std::size_t start = t.size() - kTailBytes;
  while (start < t.size() && (static_cast<unsigned char>(t[start]) & 0xC0) == 0x80) ++start;
  return "\u2026" + flatten_line_breaks(t.substr(start));
}

}  // namespace

RoleInvoker launcher_invoker(runtime::RoleLauncher launcher) {
  // The launcher is moved into the closure, so the returned invoker can outlive this call and be
  // used repeatedly.
  return [l = std::move(launcher)](std::string_view role, const RoleKeys& keys, std::chrono::nanoseconds budget,
                                   const std::optional<std::string>& input) {
    return runtime::run_bounded_with_input(l, role, keys, budget, input);
  };
}

std::string display_exit_status(const ExitCode& code) { return runtime::exit_code_debug(code); }

// Replaces byte for byte and keeps the length, so a CR LF pair becomes two spaces.
std::string flatten_line_breaks(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c == '\r' || c == '\n') c = ' ';
  return out;
}

// Looks only at the invoker's own timeout case. A role that ran and exited with an error code does
// not count as one.
bool is_budget_timeout(const runtime::InvokeError& e) {
  return std::holds_alternative<runtime::InvokeError::TimedOut>(e.v);
}

std::string PsycheTurnError::text() const {
  return std::visit(proto::Overload{
                        [](const Runtime& r) { return "psyche turn runtime: " + r.error.text(); },
                        [](const NullStdout&) {
                          return std::string("psyche turn produced no stdout (null-stdout shape — hazard 7.3)");
                        },
                        [](const Exited& e) {
                          return "psyche turn exited " + display_exit_status(e.status) + ": " +
                                 std::string(proto::text::trim(e.stderr_text)) +
                                 " — inner stdout tail: " + stdout_tail(e.stdout_text);
                        },
                    },
                    v);
}

std::string EchoCommuneError::text() const {
  return std::visit(proto::Overload{
                        [](const Spawn& s) { return "echo-commune spawn failed: " + s.error.text(); },
                        [](const Exited& e) {
                          return "echo-commune exited " + display_exit_status(e.status) + ": " +
                                 std::string(proto::text::trim(e.stderr_text));
                        },
                        [](const Route& r) { return "routing the echo brief into the context store failed: " + r.error; },
                    },
                    v);
}

qel::Result<std::string, PsycheTurnError> run_psyche_turn(const RoleInvoker& invoke, const RoleKeys& keys,
                                                          std::chrono::nanoseconds budget, std::string_view input) {
  auto out = invoke("psyche_resume", keys, budget, std::string(input));
  if (!out) return std::unexpected(PsycheTurnError{PsycheTurnError::Runtime{out.error()}});
  // The exit code is optional, and an absent one does not equal 0. Such a run therefore goes to
  // Exited below with an empty status, even if it printed a full answer.
  if (out->code() == 0u) {
    // Trimming serves only this test. Output of just line breaks is an error, while real output is
    // returned with its outer whitespace intact.
    if (proto::text::trim(out->stdout_text).empty()) return std::unexpected(PsycheTurnError{PsycheTurnError::NullStdout{}});
    return std::move(out->stdout_text);
  }
  return std::unexpected(
      PsycheTurnError{PsycheTurnError::Exited{std::move(out->stderr_text), std::move(out->stdout_text), out->code()}});
}

std::vector<TurnReply> parse_turn_replies(std::string_view text) { return wire::turn::parse_psyche_events(text); }

qel::Result<std::string, EchoCommuneError> run_echo_commune_role(const RoleInvoker& invoke, const RoleKeys& keys,
                                                                 std::string_view endpoint,
                                                                 const std::vector<std::string>& lines,
                                                                 std::chrono::nanoseconds budget) {
  std::string input;
  // Every line gets its own terminator, including the last. With no lines the role still receives
  // an input, which is empty.
  for (const auto& l : lines) input += l + "\n";
  auto out = invoke("echo_commune", keys, budget, input);
  if (!out) return std::unexpected(EchoCommuneError{EchoCommuneError::Spawn{out.error()}});
  if (out->code() != 0u)
    return std::unexpected(EchoCommuneError{EchoCommuneError::Exited{std::move(out->stderr_text), out->code()}});
  // The record gets the output as printed, and only the brief is trimmed. It is reached on exit
  // code 0 alone, so output of a failed run is not filed.
  append_context_record(endpoint, "echo_commune", out->stdout_text);
  // Trailing whitespace is cut and one line break put back: output "abc" followed by three line
  // breaks ends in just one.
  return "Source: echo-commune\n" + std::string(proto::text::trim_end(out->stdout_text)) + "\n";
}

}  // namespace qel::live
