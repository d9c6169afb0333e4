/*
 * Gathers local endpoint names, visibility overrides and each subnet's hide-new setting into one
 * view, from which the two tests below decide whether an endpoint is hidden.
 */
#include "cli/route/visibility_view.hpp"

#include "store/perch/perch.hpp"
#include "store/trust/subnet.hpp"

namespace qel::cli {

VisibilityView load_visibility_view() {
  std::optional<std::set<std::string, std::less<>>> local;
  // A failed listing leaves no set, which differs from an empty one: with no set, is_hidden_row
  // skips its early answer, while an empty set shows every endpoint that has no override.
  if (auto names = store::perch::try_list_endpoint_names(store::perch::vunery_dir()))
    local.emplace(names->begin(), names->end());
  return load_visibility_view(std::move(local));
}

VisibilityView load_visibility_view(std::optional<std::set<std::string, std::less<>>> local_names) {
  VisibilityView view;
  view.local_names = std::move(local_names);
  view.visibility = store::visibility::load();
  for (const auto& rec : store::subnet::load_store().subnets) view.hide_new[rec.name] = rec.hide_new_endpoints;
  return view;
}

bool is_hidden_row(const VisibilityView& view, std::string_view subnet, std::string_view endpoint) {
  // Without an override, an endpoint this node does not hold is shown.
  if (!store::visibility::override_for(view.visibility, endpoint, subnet) && view.local_names &&
      !view.local_names->contains(endpoint))
    return false;
  // A subnet without a record counts as not hiding new endpoints.
  auto s = view.hide_new.find(subnet);
  return store::visibility::is_hidden(view.visibility, endpoint, subnet, s != view.hide_new.end() && s->second);
}

bool endpoint_hidden(const VisibilityView& view, std::string_view endpoint) {
  for (const auto& [subnet, hide_new] : view.hide_new) {
    // An override beats its subnet's hide-new setting, and one hiding subnet is enough.
    if (auto o = store::visibility::override_for(view.visibility, endpoint, subnet)) {
      if (*o) return true;
    } else if (hide_new) {
      return true;
    }
  }
  return false;
}

}  // namespace qel::cli
