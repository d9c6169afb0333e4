// Writers of the command line's own output.
//
// print_stdout / print_stderr are the command's ordinary output (help, tables, JSON,
// prompts): a reader of standard output that went away (EPIPE) ends the process at
// once with 0 and nothing more is printed; on standard error it counts as written, as
// a missing stream (EBADF) does on either; any other write failure is an internal
// failure ("failed printing to stdout: ...", exit 101).
//
// Verdict lines (proto::oneline::emit) are one line each on standard error; their write
// failures are ignored and never change the exit code. Text from outside (a message
// body, an argument) is printed in its visible form (proto::oneline::visible).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "proto/oneline.hpp"

namespace qel::proto::json {
class JsonValue;
}

namespace qel::cli {

void print_stdout(std::string_view text);
void print_stderr(std::string_view text);

// One trailing line end dropped, the rest in its visible form, one LF appended.
using proto::oneline::escape_one_line;

// Text from outside (a node's label, an endpoint's name or description, a project's,
// an adapter's or a service's name, a notification's or a knock's text) as every
// listing, status and detail view prints it: in its visible form, so that a terminal
// shown it moves no cursor, sets no title and reorders nothing. Text that qel makes
// passes unchanged, and so does text already shown.
std::string shown_text(std::string_view text);
// The characters of the shown form: what a table's columns are aligned by.
std::size_t shown_width(std::string_view text);
// The shown form, padded with spaces to `width` characters.
std::string shown_padded(std::string_view text, std::size_t width);
// One line of output (no line end in it) in its shown form and a line feed, on standard
// output.
void print_shown_line(std::string_view line);

// A command's JSON document as printed: pretty (two-space indent), with every control
// and bidi character of its texts as a JSON escape (proto::json::to_pretty_shown).
std::string json_text(const proto::json::JsonValue& value);
// json_text and a line feed on standard output.
void print_json(const proto::json::JsonValue& value);
// One line of a JSON stream as printed (an NDJSON record, a compact document): compact,
// escaped as json_text (proto::json::to_compact_shown).
std::string json_line(const proto::json::JsonValue& value);
// json_line and a line feed on standard output.
void print_json_line(const proto::json::JsonValue& value);

// Flushes the C standard streams that handlers may have used.
void flush_standard_streams();

}  // namespace qel::cli
