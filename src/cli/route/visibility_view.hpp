// Which endpoint rows the command line leaves out of view: everything the hiding rule
// needs, loaded once per command, and the per-row answer.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "store/trust/visibility.hpp"

namespace qel::cli {

struct VisibilityView {
  // This node's endpoint names (directly under vunery); none when it cannot be read.
  std::optional<std::set<std::string, std::less<>>> local_names;
  store::VisibilityStore visibility;
  // Subnet name -> hide_new_endpoints; a later record of the same name counts.
  std::map<std::string, bool, std::less<>> hide_new;
};

VisibilityView load_visibility_view();
// The same, with this node's endpoint names already listed by the caller.
VisibilityView load_visibility_view(std::optional<std::set<std::string, std::less<>>> local_names);

// First match wins: an override for (endpoint, subnet); an endpoint this node does not
// hold is shown; the subnet's hide_new_endpoints; the endpoint's default_hide; shown.
bool is_hidden_row(const VisibilityView& view, std::string_view subnet, std::string_view endpoint);

// Whether the endpoint is hidden in at least one of this node's subnets: its override
// there says hidden, or it has none there and the subnet hides new endpoints.
bool endpoint_hidden(const VisibilityView& view, std::string_view endpoint);

}  // namespace qel::cli
