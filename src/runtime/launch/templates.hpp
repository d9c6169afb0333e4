// Command templates: one line holding a program and its arguments with `{key}`
// placeholders filled at launch. Substitution (strict and lenient), splitting into
// arguments, program resolution against the adapter's directory, "~" expansion of
// environment values, the manifest's environment map and the translation binary's
// argument list. The placeholder rules are those of template_keys.hpp.
#pragma once

#include <chrono>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/io_error.hpp"
#include "platform/result.hpp"
#include "runtime/manifest/manifest.hpp"
#include "runtime/launch/template_keys.hpp"

namespace qel::runtime {

using TemplateValues = std::map<std::string, std::string>;
using manifest::IdleTranslationBinary;
using manifest::Manifest;

// One failure of a launch; `text()` is what every caller prints.
struct InvokeError {
  struct MissingKey {
    std::string key;
    std::string command;
  };
  struct EmptyCommand {};
  struct NoRole {
    std::string role;
  };
  struct Spawn {
    platform::IoError error;
  };
  struct TimedOut {
    std::chrono::nanoseconds budget{};
    std::string command;
  };
  std::variant<MissingKey, EmptyCommand, NoRole, Spawn, TimedOut> v;

  std::string text() const;
};

// A duration as diagnostics write it: "90s", "2.5s", "250ms", "1.5µs", "7ns".
std::string duration_display(std::chrono::nanoseconds d);

// Fills every placeholder from `values`; a key without a value (or an unterminated
// '{', reported with the first 16 characters after it) fails with MissingKey.
// Values are inserted as they are, never scanned again.
qel::Result<std::string, InvokeError> substitute_placeholders(std::string_view tmpl, const TemplateValues& values);

// Fills only `adapter_dir`, `adapter_name` and `node`, and only those given; every
// other placeholder, and an unterminated '{' with the rest, is copied unchanged.
std::string substitute_known_keys(std::string_view tmpl, const std::optional<std::string>& adapter_dir,
                                  const std::optional<std::string>& adapter_name,
                                  const std::optional<std::string>& node);

// Cuts at Unicode white space outside quotes, with the shell's quoting: '...' keeps
// everything literally, "..." keeps all but a backslash before " \ $ ` or a line break,
// and a backslash outside quotes keeps the character after it. Quotes are dropped and
// start an argument (so "" and '' are one empty argument); an unclosed quote runs to
// the end.
std::vector<std::string> split_template(std::string_view tmpl);

// Splits first, then fills each argument, so a value with blanks stays one argument.
// A failure names the whole template. The list may be empty.
qel::Result<std::vector<std::string>, InvokeError> expand_command_template(std::string_view tmpl,
                                                                             const TemplateValues& values);

// Sets adapter_dir and adapter_name when given, over what the caller put there.
void template_context(TemplateValues& values, const std::optional<std::string>& adapter_dir,
                      const std::optional<std::string>& adapter_name);

// dir/program when that is a regular file; else dir/program.exe for a program
// without an extension when that is one; else the program unchanged (for PATH).
std::string resolve_program_path(std::string_view program, std::string_view adapter_dir);

// A leading "~", "~/" or "~\" becomes the home directory (USERPROFILE, else HOME);
// anything else, or no usable home, leaves the text unchanged.
std::string expand_home(std::string_view text);

// For each [env.VAR] table with direction "read", in name order: the captured value,
// else the table's value, through expand_home; inserted only when `out` lacks VAR.
void manifest_env_map(std::map<std::string, std::string>& out, const Manifest& manifest,
                      const std::map<std::string, std::string>& captured);

// The message-idle translation binary's argv (program first), or none.
std::optional<std::vector<std::string>> translation_binary_args(const IdleTranslationBinary& table,
                                                                const std::optional<std::string>& adapter_dir,
                                                                const std::optional<std::string>& adapter_name);

}  // namespace qel::runtime
