// What the group readers of the defs_<group>.cpp files share: taking a value or
// returning the parse error, and choosing the reader of a group's subcommand by name.
// Included only by those .cpp files.
#pragma once

#include "platform/result.hpp"
#include <expected>
#include <memory>
#include <span>
#include <string_view>

#include "cli/args/argparse.hpp"

// Takes one value into `var` or returns the parse error from the enclosing function.
#define QEL_DEFS_TAKE(var, expr)                                      \
  auto var##_taken = (expr);                                          \
  if (!var##_taken) return std::unexpected(std::move(var##_taken.error())); \
  auto var = std::move(*var##_taken)

namespace qel::cli::defs_reading {

template <class Action>
struct SubReader {
  std::string_view name;
  qel::Result<Action, argparse::ParseError> (*read)(argparse::Matches& sub);
};

// Takes the chosen subcommand out of the group's matches and reads it with the reader
// of its name (names compared whole, byte for byte).
template <class Action>
qel::Result<Action, argparse::ParseError> read_group(argparse::Matches& group,
                                                       std::span<const SubReader<Action>> readers) {
  std::unique_ptr<argparse::Matches> sub = group.take_subcommand();
  if (!sub) return std::unexpected(argparse::ParseError::missing_subcommand());
  for (const auto& r : readers) {
    if (r.name == sub->name()) return r.read(*sub);
  }
  return std::unexpected(argparse::ParseError::invalid_subcommand(sub->name()));
}

// Whether a word is one of a group's subcommand names.
template <class Action>
bool names_one_of(std::span<const SubReader<Action>> readers, std::string_view word) {
  for (const auto& r : readers) {
    if (r.name == word) return true;
  }
  return false;
}

}  // namespace qel::cli::defs_reading
