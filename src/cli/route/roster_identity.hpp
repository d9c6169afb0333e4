// Which endpoint the calling process belongs to, from the environment, the perches
// and the process tree, without asking the daemon.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qel::cli::roster {

// The ancestry scan's reading of the perches' records, shared with a second thread: a
// node with many endpoints costs a read each, most of a command's start. The first of
// the two to come lists the perches; then each reads records by turns until none are
// left, and the scan judges them in listing order, as one thread alone would.
class ScanShare {
 public:
  ScanShare();
  ~ScanShare();
  ScanShare(const ScanShare&) = delete;
  ScanShare& operator=(const ScanShare&) = delete;

  // On the second thread, before its own work: reads its turns when the scan is sure
  // to run (no session variable resolves the caller first) and the perches are many.
  void help();

 private:
  friend std::optional<std::string> scan_perches(ScanShare* share);
  struct State;
  std::unique_ptr<State> state_;
};

// In order: the perch whose session_id is VUN_SESSION_ID (nested perches included);
// QEL_AGENT_ID as given; QEL_ENDPOINT_ID when its info.json reads; the ancestry scan
// (with `share`'s help when given).
std::optional<std::string> roster_identity(ScanShare* share = nullptr);

// The ancestry step alone: the first ancestor (parent first) that exactly one
// top-level perch records as its pid or parent_pid. Two or more perches on one
// ancestor print SELF_DETECT_AMBIGUOUS once per process and give none.
std::optional<std::string> scan_perches(ScanShare* share = nullptr);

// The current process's ancestors, parent first: stops at pid 0, at a repeat, at a
// parent that cannot be read, or after 40.
std::vector<std::uint32_t> ancestor_pids();

}  // namespace qel::cli::roster
