// Whole-file reads and writes, directory creation and the atomic replace.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/io_error.hpp"
#include "platform/result.hpp"
#include "platform/seam_scope.hpp"

namespace qel::platform::fs {

using Path = std::filesystem::path;
template <class T>
using IoResult = qel::Result<T, IoError>;

// The whole file as bytes: whatever the path names, read to its end (a stream such as
// /dev/stdin included).
IoResult<std::string> read_file(const Path& path);

// State files (JSON records, keys, markers, manifests) are small: a reader takes at most
// this much and refuses a larger file at once as unreadable, rather than stalling on it.
inline constexpr std::size_t state_file_limit = std::size_t{4} << 20;
// The whole file as bytes when it holds at most `limit` bytes; a larger one is an
// InvalidData error naming the path and the limit (is_too_large() tells it apart).
// Anything but a regular file (a FIFO, whose open would wait for a writer, a device, a
// directory) is refused at once, unread: "{path} is a FIFO, not a regular file; not read".
IoResult<std::string> read_state_file(const Path& path, std::size_t limit = state_file_limit);
bool is_too_large(const IoError& e);
// Creates or truncates the file and writes all of `bytes` (no flush to disk).
IoResult<void> write_file(const Path& path, std::string_view bytes);
// Opens for appending (creating it when missing) and writes all of `bytes` in one go.
IoResult<void> append_file(const Path& path, std::string_view bytes);
// Creates the directory and every missing ancestor; an existing directory is fine.
IoResult<void> create_dirs(const Path& path);
// Removes a file; the error is returned as is (NotFound included).
IoResult<void> remove_file(const Path& path);
// Removes a directory tree (or file) if it is there, ignoring every error.
void remove_tree_quietly(const Path& path);
// lstat-based probes: a symbolic link is never followed.
bool exists_no_follow(const Path& path);
bool is_real_dir(const Path& path);
bool is_regular_file_no_follow(const Path& path);

// True when file bytes are well-formed UTF-8 (other strings: platform/utf8.hpp).
bool is_utf8(std::string_view s);

// Replaces `path` with `bytes` through a temporary sibling and a rename, so that a
// reader sees the old or the new content. The temporary is
// "<final name or "epoch">.tmp.<pid>-<seq>" with one process-wide counter. `durable`
// flushes the temporary before the rename and the directory after it. The rename is
// retried up to 10 times, sleeping 2·n ms, while it fails with EACCES, EPERM or EBUSY.
// On any failure the temporary file is removed and the target keeps its content.
// Creates no directories. Each rename attempt asks the rename hook in force first.
IoResult<void> write_file_atomic(const Path& path, std::string_view bytes, bool durable);

// Faults put into every atomic replace of the process while a ReplaceFaultsScope holds
// them: how tests make a rename fail. Nothing else sets them.
struct ReplaceFaults {
  // Called before each rename attempt with the temporary path, the target and the
  // attempt number (from 1): an errno value fails that attempt with it, 0 renames for
  // real. Empty: always rename.
  std::function<int(const Path& from, const Path& to, int attempt)> rename_hook;
};
using ReplaceFaultsScope = SeamScope<ReplaceFaults>;

// How a rename over the target is retried while it fails with EACCES, EPERM or EBUSY:
// `attempts` in all, pausing `first`·n ms after attempt n, or `first` doubled each
// time when `doubling`.
struct RenamePlan {
  int attempts = 10;
  std::chrono::milliseconds first{2};
  bool doubling = false;
  std::chrono::milliseconds pause(int attempt) const;
};
// The process-wide counter that keeps temporary names apart.
std::uint64_t next_atomic_seq();
// write_file_atomic through a temporary the caller names (not durable).
IoResult<void> write_file_atomic_via(const Path& path, const Path& tmp, std::string_view bytes,
                                     const RenamePlan& plan);

}  // namespace qel::platform::fs
