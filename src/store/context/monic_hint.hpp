// The command line an agent can run to record a note about someone, offered where a
// note is missing (the trust warning).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qel::store::monic {

// printf '%s' "<note>" | qel endpoint monic <verb> --target <target> --triggers '<list>'
// with a one-element sender trigger list whose pattern is the target. None when the
// target is not an endpoint id: the line is meant to be pasted into a shell, and only
// an id is sure to stand there unquoted and inside the single quotes.
std::optional<std::string> command_hint(std::string_view verb, std::string_view target, std::string_view note);

}  // namespace qel::store::monic
