// A directory held open, so that what lies under it is reached by relative opens rather
// than by building and walking a full path for every entry. Built in fs.cpp, beside
// read_state_file, whose reading it shares.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/fs.hpp"

namespace qel::platform::fs {

class OpenDir {
 public:
  // opendir's rules: a link to a directory is followed.
  static IoResult<OpenDir> open(const Path& dir);
  // `rel`, a directory below this one (links followed).
  IoResult<OpenDir> sub(const std::string& rel) const;
  const Path& path() const { return path_; }
  // The entries that are directories themselves (a link to one is not), sorted byte-wise.
  IoResult<std::vector<std::string>> subdirs();
  // `rel`, a path below this directory, read as read_state_file reads it. A file that is
  // not a regular one (a directory, a FIFO, ...) is never read: NotFound, as when absent.
  IoResult<std::string> read_regular_state_file(const std::string& rel, std::size_t limit = state_file_limit) const;

 private:
  struct Closer {
    void operator()(void* d) const;
  };
  OpenDir(Path path, void* dir) : path_(std::move(path)), dir_(dir) {}
  Path path_;
  std::unique_ptr<void, Closer> dir_;
};

}  // namespace qel::platform::fs
