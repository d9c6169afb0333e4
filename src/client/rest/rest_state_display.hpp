// The capitalised names of the rest states, as verdict lines show them (info.json
// keeps the lower-case texts of rest_state.hpp).
#pragma once

#include <string_view>

#include "client/rest/rest_state.hpp"

namespace qel::client::rest {

std::string_view display_name(RestState s);

}  // namespace qel::client::rest
