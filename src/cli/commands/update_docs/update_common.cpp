#include "cli/commands/update_docs/update_common.hpp"

#include "cli/core/output.hpp"

namespace qel::cli {

void out_text(std::string_view text) { print_stdout(std::string(text) + "\n"); }
void err_text(std::string_view text) { print_stderr(std::string(text) + "\n"); }

}  // namespace qel::cli
