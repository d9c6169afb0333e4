// Lines that help whoever debugs qel and mean nothing to a script: written only when
// QEL_VERBOSE=1, or always by the daemon, whose standard error is its log.
#pragma once

#include <string_view>

namespace qel::proto::diag {

bool shown();
// One line to standard error (the one-line form) when shown; otherwise nothing.
void line(std::string_view text);
// Marks this process as one whose standard error is a log: every line is written.
void log_everything();

}  // namespace qel::proto::diag
