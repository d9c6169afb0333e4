#include "store/perch/perch_gc.hpp"

#include <algorithm>
#include <optional>
#include <system_error>

#include "platform/fs/flock.hpp"
#include "platform/fs/fs.hpp"
#include "proto/json.hpp"
#include "proto/text.hpp"

namespace qel::store::perchgc {

namespace fs = std::filesystem;

namespace {

constexpr int record_tries = 5;
constexpr std::string_view drift_message = "verdict changed between classification and removal — skipped";

using Entry = DirEntry;
bool plain_dir(const Entry& e) { return e.is_dir && !e.is_link; }

// The entries of a directory as listed, links not followed; none when the listing or
// any entry cannot be read.
std::optional<std::vector<Entry>> list(const fs::path& dir) {
  std::vector<Entry> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return std::nullopt;
  for (; it != end; it.increment(ec)) {
    if (ec) return std::nullopt;
    std::error_code sec;
    auto st = it->symlink_status(sec);
    if (sec) return std::nullopt;
    out.push_back({it->path(), fs::is_directory(st), fs::is_symlink(st)});
  }
  if (ec) return std::nullopt;
  return out;
}

std::string name_of(const fs::path& p) { return proto::text::to_valid_utf8(p.filename().string()); }

void sort_by_path(std::vector<fs::path>& v) { std::sort(v.begin(), v.end()); }

enum class Probe { Record, Corrupt, Unreadable, None };

Probe record_probe(const fs::path& dir) {
  bool parse_failed = false, absent_seen = false;
  for (int i = 0; i < record_tries; ++i) {
    auto text = platform::fs::read_file(dir / "info.json");
    if (!text) {
      if (text.error().is(platform::IoKind::NotFound)) absent_seen = true;
      continue;
    }
    if (!platform::fs::is_utf8(*text)) continue;  // a failed read, not a failed parse
    if (proto::json::parse_value(*text)) return Probe::Record;
    parse_failed = true;
  }
  if (parse_failed) return Probe::Corrupt;
  if (!absent_seen) return Probe::Unreadable;
  return Probe::None;
}

// Steps after the record probe, for a directory without a record; `rows` takes the
// children's rows.
Verdict classify_recordless(const fs::path& dir, std::uint64_t depth, std::vector<CensusRow>& rows) {
  auto entries = list(dir);
  if (!entries) return Verdict::OccupiedUnreadableDir;
  if (entries->empty()) return Verdict::ResidueEmpty;

  std::vector<fs::path> nested_children, shell_children;
  for (const auto& e : *entries) {
    const auto n = name_of(e.path);
    if (!plain_dir(e) || (n != "nested" && n != "shells")) continue;
    auto inner = list(e.path);
    if (!inner) return Verdict::OccupiedUnreadableDir;
    auto& into = n == "nested" ? nested_children : shell_children;
    for (const auto& c : *inner)
      if (plain_dir(c)) into.push_back(c.path);
  }
  sort_by_path(nested_children);
  sort_by_path(shell_children);
  for (const auto& c : nested_children) classify(c, depth + 1, rows);
  for (const auto& c : shell_children) classify(c, depth + 1, rows);

  switch (probe_tree(std::move(*entries))) {
    case TreeProbe::ReparsePoint: return Verdict::OccupiedReparsePoint;
    case TreeProbe::UnreadableDir: return Verdict::OccupiedUnreadableDir;
    case TreeProbe::RecordFound: return Verdict::OccupiedRecord;
    case TreeProbe::SpoolSeen: return Verdict::ResidueWithSpool;
    case TreeProbe::Nothing: break;
  }

  switch (info_lock_free(dir)) {
    case LockState::Free: return Verdict::ResidueReapable;
    case LockState::Held: return Verdict::OccupiedWriteInFlight;
    case LockState::CannotOpen: return Verdict::OccupiedUnreadableDir;
  }
  return Verdict::OccupiedUnreadableDir;
}

}  // namespace

TreeProbe probe_tree(std::vector<DirEntry> stack) {
  bool spool = false;
  while (!stack.empty()) {
    Entry e = std::move(stack.back());
    stack.pop_back();
    if (e.is_link) return TreeProbe::ReparsePoint;
    const auto n = name_of(e.path);
    if (!e.is_dir) {
      if (n == "info.json") return TreeProbe::RecordFound;
      if (n.starts_with("spool.db")) spool = true;
      continue;
    }
    if (n == "nested" || n == "shells") continue;
    auto inner = list(e.path);
    if (!inner) return TreeProbe::UnreadableDir;
    stack.insert(stack.end(), inner->begin(), inner->end());
  }
  return spool ? TreeProbe::SpoolSeen : TreeProbe::Nothing;
}

std::size_t count_with_verdict(const GcReport& run, Verdict v) {
  return static_cast<std::size_t>(
      std::count_if(run.rows.begin(), run.rows.end(), [v](const CensusRow& r) { return r.verdict == v; }));
}

std::string_view verdict_label(Verdict v) {
  switch (v) {
    case Verdict::OccupiedRecord: return "OCCUPIED-RECORD";
    case Verdict::OccupiedCorruptRecord: return "OCCUPIED-CORRUPT-RECORD";
    case Verdict::OccupiedUnreadableRecord: return "OCCUPIED-UNREADABLE-RECORD";
    case Verdict::OccupiedUnreadableDir: return "OCCUPIED-UNREADABLE-DIR";
    case Verdict::OccupiedReparsePoint: return "OCCUPIED-REPARSE-POINT";
    case Verdict::OccupiedWriteInFlight: return "OCCUPIED-WRITE-IN-FLIGHT";
    case Verdict::OccupiedChildHeld: return "OCCUPIED-CHILD-HELD";
    case Verdict::ResidueWithSpool: return "RESIDUE-WITH-SPOOL";
    case Verdict::ResidueEmpty: return "RESIDUE-EMPTY";
    case Verdict::ShieldedByRefusedParent: return "SHIELDED-BY-REFUSED-PARENT";
    case Verdict::ResidueReapable: return "RESIDUE-REAPABLE";
  }
  return "OCCUPIED-UNREADABLE-DIR";
}

LockState info_lock_free(const fs::path& dir) {
  const auto path = dir / ".info.lock";
  std::error_code ec;
  auto st = fs::symlink_status(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return LockState::CannotOpen;
  if (!fs::exists(st)) return LockState::Free;
  if (!fs::is_regular_file(st)) return LockState::CannotOpen;
  auto lock = platform::FileLock::try_acquire(path, platform::FileLock::Mode::Exclusive);
  if (lock) return LockState::Free;  // released as it goes out of scope
  if (lock.error().is(platform::IoKind::WouldBlock)) return LockState::Held;
  return LockState::CannotOpen;
}

void classify(const fs::path& dir, std::uint64_t depth, std::vector<CensusRow>& rows) {
  const std::size_t start = rows.size();
  Verdict v;
  switch (record_probe(dir)) {
    case Probe::Record: v = Verdict::OccupiedRecord; break;
    case Probe::Corrupt: v = Verdict::OccupiedCorruptRecord; break;
    case Probe::Unreadable: v = Verdict::OccupiedUnreadableRecord; break;
    case Probe::None: v = classify_recordless(dir, depth, rows); break;
  }
  for (std::size_t i = start; i < rows.size(); ++i)
    if (rows[i].depth == depth + 1 && rows[i].verdict != Verdict::ResidueReapable && v == Verdict::ResidueReapable)
      v = Verdict::OccupiedChildHeld;
  if (v != Verdict::ResidueReapable)
    for (std::size_t i = start; i < rows.size(); ++i)
      if (rows[i].verdict == Verdict::ResidueReapable) rows[i].verdict = Verdict::ShieldedByRefusedParent;
  rows.push_back({dir, name_of(dir), depth, false, v});
}

GcReport collect(const fs::path& root, bool reap) {
  GcReport report;
  report.root = root;
  std::error_code ec;
  fs::directory_iterator it(root, ec), end;
  if (ec) return report;
  report.root_listed = true;
  std::vector<fs::path> perches;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    auto st = it->symlink_status(sec);
    if (sec) continue;
    if (fs::is_directory(st) && !fs::is_symlink(st)) perches.push_back(it->path());
  }
  sort_by_path(perches);
  for (const auto& p : perches) classify(p, 0, report.rows);
  if (!reap) return report;

  for (auto& row : report.rows) {
    if (row.verdict != Verdict::ResidueReapable) continue;
    std::error_code sec;
    (void)fs::status(row.path, sec);
    if (sec) continue;  // gone meanwhile
    std::vector<CensusRow> fresh;
    classify(row.path, row.depth, fresh);
    if (fresh.empty() || fresh.back().verdict != Verdict::ResidueReapable) {
      report.failures.push_back({row.path, std::string(drift_message)});
      continue;
    }
    std::error_code rec;
    fs::remove_all(row.path, rec);
    if (rec)
      report.failures.push_back({row.path, platform::from_errno(rec.value()).text});
    else
      row.reaped = true;
  }
  return report;
}

}  // namespace qel::store::perchgc
