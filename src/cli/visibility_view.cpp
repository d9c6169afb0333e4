#include "cli/visibility_view.hpp"

#include "store/perch.hpp"
#include "store/subnet.hpp"

namespace qel::cli {

namespace {

std::optional<bool> override_for(const store::VisibilityStore& v, std::string_view endpoint, std::string_view subnet) {
  auto e = v.overrides.find(std::string(endpoint));
  if (e == v.overrides.end()) return std::nullopt;
  auto s = e->second.find(std::string(subnet));
  if (s == e->second.end()) return std::nullopt;
  return s->second;
}

}  // namespace

VisibilityView load_visibility_view() {
  VisibilityView view;
  if (auto names = store::perch::try_list_endpoint_names(store::perch::vunery_dir())) {
    view.local_names.emplace(names->begin(), names->end());
  }
  view.visibility = store::visibility::load();
  for (const auto& rec : store::subnet::load_store().subnets) view.hide_new[rec.name] = rec.hide_new_endpoints;
  return view;
}

bool is_hidden_row(const VisibilityView& view, std::string_view subnet, std::string_view endpoint) {
  if (auto o = override_for(view.visibility, endpoint, subnet)) return *o;
  if (view.local_names && !view.local_names->contains(endpoint)) return false;
  if (auto s = view.hide_new.find(subnet); s != view.hide_new.end() && s->second) return true;
  if (auto d = view.visibility.default_hide.find(std::string(endpoint)); d != view.visibility.default_hide.end()) {
    return d->second;
  }
  return false;
}

bool endpoint_hidden(const VisibilityView& view, std::string_view endpoint) {
  for (const auto& [subnet, hide_new] : view.hide_new) {
    if (auto o = override_for(view.visibility, endpoint, subnet)) {
      if (*o) return true;
    } else if (hide_new) {
      return true;
    }
  }
  return false;
}

}  // namespace qel::cli
