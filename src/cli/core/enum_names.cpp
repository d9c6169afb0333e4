/*
 * Names two runtime enums by a two-way test: any value other than Harness or Copy prints as Shell
 * or Pointer.
 */
#include "cli/core/enum_names.hpp"

namespace qel::cli {

std::string_view display_name(runtime::manifest::AdapterKind k) {
  return k == runtime::manifest::AdapterKind::Harness ? "Harness" : "Shell";
}

std::string_view display_name(runtime::registry::RecordMode m) {
  return m == runtime::registry::RecordMode::Copy ? "Copy" : "Pointer";
}

}  // namespace qel::cli
