#include "store/db/empty_stores.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "platform/fs/fs.hpp"
#include "proto/json_codec.hpp"
#include "store/db/msgid.hpp"
#include "store/perch/perch.hpp"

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
  fs::directory_iterator it(vunery, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code tec;
    if (it->symlink_status(tec).type() != fs::file_type::directory) continue;
    if (auto spool = it->path() / "spool.db"; zero_bytes(spool)) spools.push_back(std::move(spool));
  }
  std::sort(spools.begin(), spools.end());
  out.insert(out.end(), spools.begin(), spools.end());
  return out;
}

std::string what_of(const Path& store) {
  const auto name = store.filename().string();
  if (name == "spool.db") return "spool of endpoint " + store.parent_path().filename().string();
  if (name == ".registry") return "endpoint registry";
  if (name == "notifs.db") return "notification store";
  return "message index";
}

std::string found_text(const Path& store) {
  return what_of(store) + " at " + store.string() + " was empty (0 bytes) when the daemon started";
}

qel::Result<void, platform::IoError> record(const std::vector<Path>& found) {
  const Path path = record_path();
  if (found.empty()) {
    if (!platform::fs::exists_no_follow(path)) return {};
    return platform::fs::remove_file(path);
  }
  FoundEmpty rec;
  for (const auto& p : found) rec.paths.push_back(p.string());
  if (auto d = platform::fs::create_dirs(path.parent_path()); !d) return d;
  return platform::fs::write_file_atomic(path, proto::store_json::to_pretty(rec), false);
}

std::vector<Path> recorded() {
  auto text = platform::fs::read_state_file(record_path());
  if (!text) return {};
  auto rec = proto::json::parse_record<FoundEmpty>(*text);
  if (!rec) return {};
  return {rec->paths.begin(), rec->paths.end()};
}

}  // namespace qel::store::empty_stores
