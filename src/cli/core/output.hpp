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

// `value` as pretty JSON (two-space indent) and a line feed on standard output.
void print_json(const proto::json::JsonValue& value);

// Flushes the C standard streams that handlers may have used.
void flush_standard_streams();

}  // namespace qel::cli
