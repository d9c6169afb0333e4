// attachment.json in the identity directory: the subnets this node is detached from.
// It stays a member of them but takes no part in their traffic.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/io_error.hpp"
#include "platform/result.hpp"
#include "store/trust/subnet_records.hpp"

namespace qel::proto::json {
template <class T>
struct RecordDef;
}  // namespace qel::proto::json

namespace qel::store {

struct SubnetDetachments {
  std::vector<std::string> detached;  // unique, ascending byte order
  // Read from a damaged file: which subnets it held detached is unknown, so every one
  // counts as detached (none that was is served again). Never written.
  bool every = false;

  // A member it does not know is a later version's: `{"later": 1}` is the empty set.
  static constexpr bool kUnknownMembersIgnored = true;
  static const proto::json::RecordDef<SubnetDetachments>& json_def();
  bool operator==(const SubnetDetachments&) const = default;
};
using AttachmentStore = SubnetDetachments;

}  // namespace qel::store

namespace qel::store::subnet_detachments {

using Path = std::filesystem::path;

// The store whose set holds exactly these names (duplicates collapse).
SubnetDetachments from_names(const std::vector<std::string>& names);
// True when the set changed.
bool set_detached(SubnetDetachments& store, std::string_view name, bool detached);

// Whether the store counts the subnet as detached.
bool is_detached(const SubnetDetachments& store, std::string_view name);
// Drops, in place and keeping the order of the rest, every record of a detached subnet.
void filter_attached(const SubnetDetachments& store, std::vector<SubnetRecord>& records);

// The empty store when the file is missing; `every` when it is there but cannot be read
// or is not the record.
SubnetDetachments read_at(const Path& path);
SubnetDetachments load();
// "attachment store unreadable at {path}: {cause}" when the file is there and damaged.
std::optional<std::string> damage_at(const Path& path);
std::optional<std::string> damage();
// Creates the parent directories, then replaces the file (pretty JSON); refused, with
// nothing written, while the file there is damaged.
qel::Result<void, platform::IoError> save_at(const Path& path, const SubnetDetachments& store);
qel::Result<void, platform::IoError> save(const SubnetDetachments& store);
// Load, change, save under the store's update lock; saved only when `change` says it
// changed the store. Refused, with nothing written, while the file there is damaged.
qel::Result<void, platform::IoError> modify(const std::function<bool(SubnetDetachments&)>& change);
qel::Result<void, platform::IoError> modify_at(const Path& path, const std::function<bool(SubnetDetachments&)>& change);

}  // namespace qel::store::subnet_detachments

namespace qel::store {
namespace attachment = subnet_detachments;
}  // namespace qel::store
