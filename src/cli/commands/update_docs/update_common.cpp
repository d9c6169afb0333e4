/*
 * Writes the update commands' output lines and merges leg codes.
 */
#include "cli/commands/update_docs/update_common.hpp"

#include "cli/core/output.hpp"

namespace qel::cli {

void out_text(std::string_view text) { print_stdout(std::string(text) + "\n"); }
void err_text(std::string_view text) { proto::oneline::emit(std::string(text)); }

int fold_leg_code(int composite, int code) {
  if (code == 0) return composite;
  // Composite 3 then code 1 gives 1; composite 1 then code 3 stays 1.
  return composite == 0 || composite == 3 ? code : composite;
}

}  // namespace qel::cli
