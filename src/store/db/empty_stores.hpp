// The SQLite stores of the state home that the daemon found empty (zero bytes) when it
// started. SQLite takes such a file for a new, empty database, so whatever the store held
// is gone without a word from it: the daemon says so once in its log, and keeps the list
// of this start for the node's status.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/io_error.hpp"
#include "platform/result.hpp"

namespace qel::proto::json {
template <class T>
struct RecordDef;
}  // namespace qel::proto::json

namespace qel::store::empty_stores {

using Path = std::filesystem::path;

struct FoundEmpty {
  std::vector<std::string> paths;

  static const proto::json::RecordDef<FoundEmpty>& json_def();
  bool operator==(const FoundEmpty&) const = default;
};

// The message index, the notification store, the endpoint registry and each endpoint's
// spool that are there as regular files of zero bytes now.
std::vector<Path> scan();

// "message index", "notification store", "endpoint registry" or "spool of endpoint {id}"
// for the path of that store in this home (as scan gives it); none for any other path.
std::optional<std::string> what_of(const Path& store);
// "{what} at {path} was empty (0 bytes) when the daemon started".
std::string found_text(const Path& store);
// What became of it, and what to do.
inline constexpr const char* kTaken =
    "taken as a new, empty store: what it held is gone. To bring it back, stop the daemon (`qel node stop`) and put "
    "back a copy";

// The list of this start (none: the record is removed), and its reading: only the
// entries that name a store of this home (what_of).
qel::Result<void, platform::IoError> record(const std::vector<Path>& found);
std::vector<Path> recorded();

}  // namespace qel::store::empty_stores
