// Short numeric codes typed at the terminal in raw mode: the one-key line editor, the
// prompt loop, and the engine room's code question.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "cli/attach/attach_input.hpp"

namespace qel::cli::rc {

struct PromptContinue {
  std::string line;
};
struct PromptDone {
  std::string line;
};
struct PromptCancelled {};
using PromptStep = std::variant<PromptContinue, PromptDone, PromptCancelled>;

inline constexpr std::size_t kPromptMaxDigits = 12;

PromptStep edit_prompt_line(std::string line, const KeyEvent& key);

struct PromptFailed {
  std::string text;
};
using PromptResult = std::variant<PromptDone, PromptCancelled, PromptFailed>;

// Reads keys from `in_fd` (a terminal), draws on standard error.
PromptResult prompt_in_raw_mode(std::string_view prompt, int in_fd = 0);

// The engine room's member or admin code for `target`.
PromptResult prompt_engine_room_code(std::string_view target);

}  // namespace qel::cli::rc
