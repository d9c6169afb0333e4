// One-line diagnostics: every line a process writes to standard error stays one line,
// and text from outside in it is shown, never obeyed by the terminal that shows it.
#pragma once

#include <string>
#include <string_view>

namespace qel::proto::oneline {

// The visible form of a text: every LF written as the two characters `\n`, every CR
// as `\r`, every other control character but the tab (C0, DEL, C1) and every bidi
// embedding, override and isolate (U+202A-U+202E, U+2066-U+2069) in its debug form
// (`\0`, `\u{1b}`, `\u{9b}`, `\u{202e}`) and every byte that is not UTF-8 as `\x` and
// two hex digits; the rest as it is. A terminal shown this text moves no cursor, sets no
// title, starts no sequence and reorders nothing around it.
std::string visible(std::string_view text);

// Whether a terminal obeys the character rather than shows it: a control character
// (C0, DEL, C1) or a bidi embedding, override or isolate. What `visible` escapes, but
// the tab and the line ends that it may keep.
bool obeyed_by_terminal(char32_t ch);

// The same, except that line ends (LF, or CR and LF) stay line ends: for texts that
// are shown over several lines.
std::string visible_lines(std::string_view text);

// Drops one trailing "\n" or "\r\n", writes the rest in its visible form, and appends
// one LF.
std::string escape_one_line(std::string_view text);

// Writes `line` (already one line) to standard error in a single write under a
// process-wide lock, so that lines of concurrent threads never interleave. Failures
// and a closed standard error are ignored.
void write_stderr(std::string_view line);

// escape_one_line, then write_stderr.
void emit(std::string_view text);

// A text that qel made of several lines, in its visible form with its line ends kept,
// ended by one LF, then write_stderr; an empty text writes nothing.
void emit_lines(std::string_view text);

}  // namespace qel::proto::oneline
