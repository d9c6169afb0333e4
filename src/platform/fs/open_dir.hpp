// A directory held open, so that what lies under it is reached by relative opens rather
// than by building and walking a full path for every entry. Built in fs.cpp, beside
// read_state_file, whose reading it shares.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/fs/fs.hpp"

namespace qel::platform::fs {

class OpenDir {
 public:
  // opendir's rules: a link to a directory is followed.
  static IoResult<OpenDir> open(const Path& dir);
  // `rel`, a directory below this one (links followed).
  IoResult<OpenDir> sub(const std::string& rel) const;
  const Path& path() const { return path_; }
  // The entries that are directories themselves (a link to one is not), sorted byte-wise.
  std::vector<std::string> subdirs();
  // `rel`, a path below this directory, read as read_state_file reads it, and kept only
  // when `wanted` takes its bytes: none when it does not. Bytes that are not wanted cost
  // nothing beyond their read (one open, one read, one close for a small file). A file
  // that is not a regular one (a directory, a FIFO, ...) is never taken: NotFound, as
  // when it is absent.
  IoResult<std::optional<std::string>> read_state_file_if(const std::string& rel,
                                                          const std::function<bool(std::string_view)>& wanted,
                                                          std::size_t limit = state_file_limit) const;

 private:
  struct Closer {
    void operator()(void* d) const;
  };
  OpenDir(Path path, void* dir) : path_(std::move(path)), dir_(dir) {}
  Path path_;
  std::unique_ptr<void, Closer> dir_;
};

}  // namespace qel::platform::fs
