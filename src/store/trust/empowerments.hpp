// empowerments.json of one session seat: the subnets over whose control-surface
// postures that seat has authority. At most one seat holds empowerments after an
// empowerment; they move with a session whose id changes.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/result.hpp"
#include "store/util/util.hpp"

namespace qel::proto::json {
template <class T>
struct RecordDef;
}

namespace qel::store {

struct Empowerments {
  std::vector<std::string> subnets;  // add_subnet never adds a name twice; a file may hold one twice
  static const proto::json::RecordDef<Empowerments>& json_def();

  bool contains(std::string_view subnet) const;
  void add_subnet(std::string_view subnet);
  bool operator==(const Empowerments&) const = default;
};

// What moving a seat's empowerments did.
struct EmpowermentTransfer {
  struct Nothing {};
  struct Moved {
    std::vector<std::string> subnets;
    bool emptied = false;  // the old file could not be removed and was emptied instead
  };
  struct OldKept {
    std::string old_path;
    std::string error;
  };
  struct SaveFailed {
    std::string error;
  };
  std::variant<Nothing, Moved, OldKept, SaveFailed> v;
};

}  // namespace qel::store

namespace qel::store::empowerments {

using Path = std::filesystem::path;

Path path_for(std::string_view session_key);

// Missing, unreadable or unparsable: none.
Empowerments load_at(const Path& path);
Empowerments load(std::string_view session_key);
// Pretty, no line feed after the closing brace; parents created; not durable.
IoResult<void> save_at(const Path& path, const Empowerments& e);

// Adds the subnet to the seat's file and saves it (even when nothing changed).
IoResult<void> grant(std::string_view session_key, std::string_view subnet);
// Removes empowerments.json from every other seat under `sessions`; the count removed.
std::size_t revoke_other_seats(std::string_view session_key);

// Removes the file (missing counts as removed), else empties it; true when emptied.
qel::Result<bool, std::string> retire_file(const Path& path);
EmpowermentTransfer move_between(const Path& from, const Path& to);
EmpowermentTransfer transfer(std::string_view old_key, std::string_view new_key);

// "empowered for {subnet} via admin bring-up — this seat may set that subnet's
// control-surface modes until the session ends or the controller detaches"
std::string bringup_notice(std::string_view subnet);

}  // namespace qel::store::empowerments
