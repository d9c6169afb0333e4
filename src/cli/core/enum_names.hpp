// The capitalised names under which four small enums print in command output (the
// stores keep their own lower-case spellings; the two are never mixed): the rest
// state, an update's swap class, an adapter's kind and its registration mode.
#pragma once

#include <string_view>

#include "client/rest/rest_state_display.hpp"
#include "client/update/update_verify.hpp"
#include "runtime/manifest/record_toml.hpp"
#include "runtime/manifest/manifest.hpp"

namespace qel::cli {

// Active, Dormant, Suspended.
using client::rest::display_name;
// BrainOnly, BrokerCompatible, BrokerBreaking.
inline std::string_view display_name(client::update_verify::CompatVerdict v) {
  return client::update_verify::verdict_name(v);
}
// Harness, Shell.
std::string_view display_name(runtime::manifest::AdapterKind k);
// Copy, Pointer.
std::string_view display_name(runtime::registry::RecordMode m);

}  // namespace qel::cli
