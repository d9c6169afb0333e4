// The census of the perch tree: every directory gets a verdict, and in reap mode the
// directories proven to be residue (no record anywhere in them, no spool, not empty,
// no record write in flight, no held child, no refused ancestor) are removed. Every
// doubt refuses removal.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qel::store::perchgc {

enum class Verdict : std::uint8_t {
  OccupiedRecord = 0,
  OccupiedCorruptRecord = 1,
  OccupiedUnreadableRecord = 2,
  OccupiedUnreadableDir = 3,
  OccupiedReparsePoint = 4,
  OccupiedWriteInFlight = 5,
  OccupiedChildHeld = 6,
  ResidueWithSpool = 7,
  ResidueEmpty = 8,
  ShieldedByRefusedParent = 9,
  ResidueReapable = 10,
};
std::string_view verdict_label(Verdict v);
// The OCCUPIED-… family, counted together by callers.
inline bool is_occupied(Verdict v) { return static_cast<std::uint8_t>(v) < 7; }

struct CensusRow {
  std::filesystem::path path;
  std::string name;
  std::uint64_t depth = 0;
  bool reaped = false;
  Verdict verdict = Verdict::OccupiedUnreadableDir;
};

struct FailureRow {
  std::filesystem::path path;
  std::string message;
};

struct GcReport {
  std::filesystem::path root;
  std::vector<CensusRow> rows;
  std::vector<FailureRow> failures;
  bool root_listed = false;
};

enum class LockState { Free, Held, CannotOpen };

// A directory entry as its listing gives it; links are never followed.
struct DirEntry {
  std::filesystem::path path;
  bool is_dir = false;
  bool is_link = false;
};

// What a walk of a recordless perch's entries settles (nested and shells not entered).
enum class TreeProbe { ReparsePoint, UnreadableDir, RecordFound, SpoolSeen, Nothing };
TreeProbe probe_tree(std::vector<DirEntry> entries);
std::size_t count_with_verdict(const GcReport& run, Verdict v);

GcReport collect(const std::filesystem::path& root, bool reap);
// Appends dir's row, after the rows of its child perches and their descendants.
void classify(const std::filesystem::path& dir, std::uint64_t depth, std::vector<CensusRow>& rows);
LockState info_lock_free(const std::filesystem::path& dir);

}  // namespace qel::store::perchgc
