// Reads of the command's standard input straight from descriptor 0. No C++ stream
// stands in between: a stream in the executable costs every start its locale set-up.
#pragma once

#include <optional>
#include <string>

#include "platform/result.hpp"

namespace qel::cli {

// Standard input to its end; a read failure is the error text (with its os error
// number), and a closed standard input reads as nothing given.
qel::Result<std::string, std::string> read_stdin_checked();
// The same where a failure keeps what came before it.
std::string read_stdin_to_end();

// One line of standard input without its line feed, read a byte at a time so that
// nothing after it is taken. A last line without a line feed counts; none at the end
// of input before any byte and on a read error.
std::optional<std::string> read_stdin_line();

}  // namespace qel::cli
