// Which perches' records name a process (as pid or parent_pid) or a session, kept in
// the state home so that a command finds its caller's own endpoint without reading
// every record. It is a cache of the records and never their authority:
//
// - every replacement of a record (info_json::write) brings the index's lines for that
//   perch in step, the new keys added before the record is replaced and the old ones
//   dropped after it, so a crash between the two leaves an extra line, never a missing
//   one;
// - the perches themselves (made, renamed, removed by any means) are checked against
//   the vunery directory's stamp and, when that moved, against its listing;
// - a reader takes a line only after reading the record it names; a record that does
//   not hold the key marks the index stale and the reader scans every record instead;
// - a reader that could not use the index builds it anew after its scan, unless the
//   vunery changed within the last moments (its time stamps could not tell a later
//   change from the ones the build saw) or another process is building it.
#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/perch/info_json.hpp"

namespace qel::store::caller_index {

// What a record is found by: its pid (the number form) and parent_pid, for a top-level
// perch only, and its session id. Zero pids and an empty session id find nothing.
struct Keys {
  std::vector<std::uint32_t> pids;  // sorted, unique
  std::string session;
  bool operator==(const Keys&) const = default;
};
Keys keys_of(const InfoJson& rec, bool top_level);

// A perch below the vunery: its top-level name and, for a nested one, its own name.
// Ordered as the perches are listed: each top-level perch, then its nested ones.
struct Rel {
  std::string top;
  std::optional<std::string> kid;
  auto operator<=>(const Rel&) const = default;
  bool operator==(const Rel&) const = default;
};

// Where a record's directory stands: the state home whose vunery holds it and its place
// there. None for a directory that is not <home>/vunery/<top> or
// <home>/vunery/<top>/nested/<kid>.
struct Place {
  std::filesystem::path home;
  Rel rel;
};
std::optional<Place> place_of(const std::filesystem::path& dir);

std::filesystem::path index_path(const std::filesystem::path& home);

// One reading of an index that is current: trusted, and the vunery's top-level perches
// are the ones it was built from.
class Snapshot {
 public:
  static std::optional<Snapshot> open(const std::filesystem::path& home);
  // Top-level perches whose record holds `pid` as its pid or parent_pid, in listing order.
  std::vector<std::string> by_pid(std::uint32_t pid) const;
  // Perches whose record holds `session` as its session id, in listing order.
  std::vector<Rel> by_session(std::string_view session) const;

 private:
  explicit Snapshot(std::string text) : text_(std::move(text)) {}
  std::vector<std::string> targets(std::string_view key) const;
  std::string text_;
};

// For a reader that found a line whose record does not hold its key: the next reader
// scans and builds the index again.
void mark_stale(const std::filesystem::path& home);

// Builds the index of `home` from every record when it is not current; see above for
// when it leaves that to a later reader. Returns whether a current index now stands.
bool rebuild(const std::filesystem::path& home);

// Kept in step by the record's writer, around one replacement of the record in `dir`.
class RecordChange {
 public:
  RecordChange(const std::filesystem::path& dir, const InfoJson& next);
  RecordChange(const RecordChange&) = delete;
  RecordChange& operator=(const RecordChange&) = delete;
  // After the replacement; `written` says whether it took place.
  void finish(bool written);

 private:
  std::optional<Place> place_;
  Keys next_;
  std::optional<Keys> before_;  // the replaced record's, when it was read
  bool active_ = false;
};

}  // namespace qel::store::caller_index
