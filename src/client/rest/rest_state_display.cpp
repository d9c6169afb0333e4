/*
 * Maps each rest state to its capitalised name, with "Active" for values outside the enum.
 */
#include "client/rest/rest_state_display.hpp"

namespace qel::client::rest {

std::string_view display_name(RestState s) {
  switch (s) {
    case RestState::Active: return "Active";
    case RestState::Dormant: return "Dormant";
    case RestState::Suspended: return "Suspended";
  }
  return "Active";
}

}  // namespace qel::client::rest
