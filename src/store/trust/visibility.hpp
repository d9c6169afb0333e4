// visibility.json in the identity directory: which local endpoints other members of
// each subnet may see, and to which subnets each endpoint's context is synced.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/trust/subnet.hpp"

namespace qel::proto::json {
template <class T>
struct RecordDef;
}  // namespace qel::proto::json

namespace qel::store {

struct VisibilityStore {
  std::map<std::string, bool> default_hide;
  std::map<std::string, std::map<std::string, bool>> overrides;
  std::map<std::string, std::vector<std::string>> sync_subnets;  // endpoint -> subnets

  bool operator==(const VisibilityStore&) const = default;
  // A member it does not know is a later version's: `{"later": 1}` is the empty store.
  static constexpr bool kUnknownMembersIgnored = true;
  static const proto::json::RecordDef<VisibilityStore>& json_def();
};

}  // namespace qel::store

namespace qel::store::visibility {

using Path = std::filesystem::path;

VisibilityStore load();  // read_at on the identity directory's file
// The store, or the empty store when the file is missing, unreadable or unparsable.
VisibilityStore read_at(const Path& path);
// "visibility store unreadable at {path}: {cause}" when the file is there and does
// not read; such a file is never written over (Unreadable, the text and "— nothing
// was written").
std::optional<std::string> damage_at(const Path& path);
std::optional<std::string> damage();
subnet::Result<void> save(const VisibilityStore& store);
// Creates the parent directories, then replaces the file atomically (pretty JSON,
// no final line feed). Every failure is the Io case with the error's text.
subnet::Result<void> save_at(const Path& path, const VisibilityStore& store);

// Load, change, save under the store's update lock; saved only when `change` says it
// changed something.
subnet::Result<void> modify(const std::function<bool(VisibilityStore&)>& change);
subnet::Result<void> modify_at(const Path& path, const std::function<bool(VisibilityStore&)>& change);

// Replaces the endpoint's sync_subnets entry.
void set_sync_subnets(VisibilityStore& store, std::string_view endpoint,
                      std::vector<std::string> subnets);
// Gives the endpoint the entry [subnet] when it has none; true when it added it.
bool add_sync_subnet_if_absent(VisibilityStore& store, std::string_view endpoint,
                               std::string_view subnet);

// The override for (endpoint, subnet), when there is one.
std::optional<bool> override_for(const VisibilityStore& store, std::string_view endpoint, std::string_view subnet);
// First rule that applies: the override; the subnet hides new endpoints; the
// endpoint's default_hide; shown.
bool is_hidden(const VisibilityStore& store, std::string_view endpoint, std::string_view subnet, bool hide_new);
// Whether the endpoint's context is synced to the subnet: not hidden there, and the
// subnet is in its sync_subnets entry.
bool syncs_to(const VisibilityStore& store, std::string_view endpoint, std::string_view subnet, bool hide_new);
// Removes the endpoint from all three maps; true when anything was removed.
bool forget_endpoint(VisibilityStore& store, std::string_view endpoint);

}  // namespace qel::store::visibility

namespace qel::store {

// The node's subnets (name, hide_new_endpoints) in subnet.json order, and its
// visibility rules; missing or unreadable files read as empty.
struct SubnetVisibility {
  std::vector<std::pair<std::string, bool>> subnets;
  VisibilityStore visibility;
};
SubnetVisibility load_subnets_and_visibility();

}  // namespace qel::store
