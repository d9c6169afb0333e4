// One-line diagnostics: every line a process writes to standard error stays one line.
#pragma once

#include <string>
#include <string_view>

namespace qel::proto::oneline {

// Drops one trailing "\n" or "\r\n", turns every remaining LF into the two characters
// `\n` and every CR into `\r`, and appends one LF.
std::string escape_one_line(std::string_view text);

// Writes `line` (already one line) to standard error in a single write under a
// process-wide lock, so that lines of concurrent threads never interleave. Failures
// and a closed standard error are ignored.
void write_stderr(std::string_view line);

// escape_one_line, then write_stderr.
void emit(std::string_view text);

}  // namespace qel::proto::oneline
