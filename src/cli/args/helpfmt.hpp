// Help, usage and error texts of the command line, their inline markup (code spans,
// bold spans, links, headings) rendered with colour or stripped, and the colour
// decisions of the standard streams.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/args/argparse.hpp"

namespace qel::cli::helpfmt {

inline constexpr std::string_view bold_on = "\x1b[1m";
inline constexpr std::string_view bold_off = "\x1b[22m";
inline constexpr std::string_view cyan_on = "\x1b[36m";
inline constexpr std::string_view fg_default = "\x1b[39m";

// The first occurrence of `delim` at or after `start`, provided every line feed between
// `start` and it is followed, inside that span, by a space or a tab.
std::optional<std::size_t> find_closer(std::string_view text, std::size_t start, std::string_view delim);

// Renders backticked code (cyan), **bold**, [links](target) (the text alone) and
// headings of 1-6 '#' at the start of a line (bold). Escape sequences pass through;
// malformed markup is shown literally. Never fails.
std::string render_inline_markup(std::string_view text, bool color);

// "  name<pad>  text\n" per entry, names padded to `width`.
struct ListEntry {
  std::string name;
  std::string text;
};
std::string two_column_lines(const std::vector<ListEntry>& entries, std::size_t width);

// The entries of a command's subcommand listing: the visible subcommands (with their
// visible aliases appended as " [aliases: a, b]"), then the parser's own `help`.
std::vector<ListEntry> subcommand_entries(const argparse::CmdDef& cmd, bool sorted_for_root);

inline constexpr std::string_view help_subcommand_text = "Print this message or the help of the given subcommand(s)";

// "qel send [OPTIONS] <TARGET>".
std::string usage_line(const argparse::CmdPath& path);

// The help of the last command of `path`, without its final line feed: the command's
// help template when it has one (the root), else the standard layout.
std::string help_text(const argparse::CmdPath& path, bool long_help);

// "error: <message>\n\nUsage: <usage>\n\nFor more information, try '--help'.\n".
std::string error_report(const argparse::ParseError& e);

// Prints the outcome of a parse that produced no command: help (rendered markup, with
// the colour decision of standard output) and version on standard output with 0,
// every other error on standard error with 2.
int render_help(const argparse::ParseError& e);

}  // namespace qel::cli::helpfmt

namespace qel::cli {

// CLICOLOR_FORCE (set, valid, not empty, not "0") forces colour; else NO_COLOR (set
// at all) turns it off; else CLICOLOR "0" turns it off; else a terminal decides.
bool stdout_color_enabled();
bool stderr_color_enabled();
bool color_decision(bool is_terminal);

// The success verdicts of send, ring and ready: bright blue when FORCE_COLOR is set
// and not "0", else when NO_COLOR is unset and standard error is a terminal.
void eprint_accent_line(std::string_view line);
// A verdict in the form of proto::oneline::emit, bright blue when `colour`.
void emit_accented(std::string_view line, bool colour);

// A verdict with inline markup on standard error, its markup rendered with the colour
// decision of standard error: one line in the form of proto::oneline::emit, or a text
// qel made of several lines with only its own line ends kept.
void emit_rendered(std::string_view text);
void emit_rendered_lines(std::string_view text);

}  // namespace qel::cli
