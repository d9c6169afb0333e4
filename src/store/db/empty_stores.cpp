/*
 * Finds store files that exist but hold zero bytes, and keeps the list in a JSON record for later
 * display. scan looks at three fixed stores and at the spool of each endpoint directory, record
 * saves or clears the result, and recorded reads it back. what_of serves both as the source of the
 * wording and as the filter on what recorded returns.
 */
#include "store/db/empty_stores.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "platform/fs/fs.hpp"
#include "proto/json_codec.hpp"
#include "store/db/msgid.hpp"
#include "store/perch/perch.hpp"
#include "store/util/util.hpp"

namespace qel::store::empty_stores {

namespace fs = std::filesystem;

const proto::json::RecordDef<FoundEmpty>& FoundEmpty::json_def() {
  using proto::json::field;
  static const proto::json::RecordDef<FoundEmpty> d{
      "FoundEmpty", {field("paths", &FoundEmpty::paths, proto::json::Read::Defaulted)}};
  return d;
}

namespace {

Path record_path() { return perch::identity_dir() / "empty-stores.json"; }

// lstat does not follow a symbolic link, so a link to an empty file does not count. Nor does a
// missing file, because the call fails.
bool zero_bytes(const Path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0;
}

}  // namespace

std::vector<Path> scan() {
  std::vector<Path> out;
  const Path vunery = perch::vunery_dir();
  for (const auto& f : {msgid::index_path(perch::home_dir()), perch::notifs_db_path(), vunery / ".registry"})
    if (zero_bytes(f)) out.push_back(f);
  std::vector<Path> spools;
  std::error_code ec;
  // If the directory cannot be opened, ec is set and the loop is skipped, leaving the fixed stores
  // found so far. An error while advancing ends the listing in the same way.
  fs::directory_iterator it(vunery, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    // A separate error code keeps a failed status on one entry from ending the loop, which tests
    // ec.
    std::error_code tec;
    if (it->symlink_status(tec).type() != fs::file_type::directory) continue;
    if (auto spool = it->path() / "spool.db"; zero_bytes(spool)) spools.push_back(std::move(spool));
  }
  // Directory order is unspecified, so sorting gives the same list for the same set of files.
  std::sort(spools.begin(), spools.end());
  out.insert(out.end(), spools.begin(), spools.end());
  return out;
}

std::optional<std::string> what_of(const Path& store) {
  const Path vunery = perch::vunery_dir();
  if (store == msgid::index_path(perch::home_dir())) return "message index";
  if (store == perch::notifs_db_path()) return "notification store";
  if (store == vunery / ".registry") return "endpoint registry";
  // An endpoint's own directory, one level under vunery.
  const Path dir = store.parent_path();
  // The comparison is on path text alone, so "." and ".." have to be excluded by name: "..",
  // placed under vunery, would otherwise pass as an endpoint. A spool.db two levels down does not
  // match.
  if (store.filename() == "spool.db" && dir.parent_path() == vunery && !dir.filename().empty() &&
      dir.filename() != "." && dir.filename() != "..")
    return "spool of endpoint " + dir.filename().string();
  return std::nullopt;
}

std::string found_text(const Path& store) {
  return what_of(store).value_or("store") + " at " + store.string() + " was empty (0 bytes) when the daemon started";
}

qel::Result<void, platform::IoError> record(const std::vector<Path>& found) {
  const Path path = record_path();
  // An empty result removes the earlier record, so recorded does not go on reporting stores from a
  // previous scan. Having no record to remove is a success.
  if (found.empty()) {
    if (!platform::fs::exists_no_follow(path)) return {};
    return platform::fs::remove_file(path);
  }
  FoundEmpty rec;
  for (const auto& p : found) rec.paths.push_back(p.string());
  if (auto d = platform::fs::create_dirs(path.parent_path()); !d) return d;
  return save_state(path, proto::store_json::to_pretty(rec), false);
}

std::vector<Path> recorded() {
  auto text = store::read_state(record_path());
  // A record that is missing, unreadable or not parsable is treated as no emptied stores, not as
  // an error.
  if (!text) return {};
  auto rec = proto::json::parse_record<FoundEmpty>(*text);
  if (!rec) return {};
  // The start lists only stores of this home; an entry naming anything else did not come
  // from it and is not shown as an emptied store.
  std::vector<Path> out;
  for (const auto& p : rec->paths)
    if (what_of(p)) out.emplace_back(p);
  return out;
}

}  // namespace qel::store::empty_stores
