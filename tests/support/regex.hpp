// Regular expressions for tests, over RE2: <regex> cost each unity batch that included
// it seconds of compile time; only regex.cpp includes RE2.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel::test {

// Patterns are RE2's syntax (no backreferences), matched byte by byte as std::regex over
// char did: `^` and `$` hold only at the ends of the text, `.` matches no newline. A bad
// pattern, or one without the group a capture takes, aborts the test binary.

// Whether the whole of `text` matches `pattern`.
bool full_match(std::string_view text, std::string_view pattern);
// Whether some part of `text` matches `pattern`.
bool contains_match(std::string_view text, std::string_view pattern);
// The first group when the whole of `text` matches; none otherwise.
std::optional<std::string> full_capture(std::string_view text, std::string_view pattern);
// The first group of the first match in `text`; none when nothing matches.
std::optional<std::string> first_capture(std::string_view text, std::string_view pattern);
// A match at the very start of `text`, which then moves past it: the whole match, then
// each group, numbered as std::smatch numbered them. None, with `text` left as it was,
// when the start does not match.
std::optional<std::vector<std::string>> consume_match(std::string_view& text, std::string_view pattern);
// `text` with each match of `pattern` replaced by `with`, taken literally.
std::string replace_all(std::string_view text, std::string_view pattern, std::string_view with);

}  // namespace qel::test
