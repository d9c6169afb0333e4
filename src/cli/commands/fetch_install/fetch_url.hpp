// `qel fetch`: a file some node serves, pulled through this node's own documentation
// server to a local path. The argument reduction and destination choice are pure; the
// file is written through a temporary sibling so a reader never sees half of it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fd.hpp"
#include "platform/io_error.hpp"
#include "platform/result.hpp"

namespace qel::cli {

struct Fetch;

struct FetchTarget {
  std::string node;  // lower-cased
  std::string path;  // "/" and the part below the node, still percent-encoded
};

// The shorthand `<node>/<below>` or an http(s) URL reduced to the node-prefixed path;
// failures are the whole FETCH_URL_INVALID line.
qel::Result<FetchTarget, std::string> reduce_fetch_url(std::string_view url);
// `dest` when given, else the decoded final segment of `path` in this directory.
qel::Result<std::filesystem::path, std::string> fetch_destination(std::string_view path,
                                                                  const std::optional<std::filesystem::path>& dest);

// A destination being written: the temporary is made at open, filled piece by piece,
// flushed and renamed over the destination at commit. Dropped uncommitted, it removes
// the temporary (the destination stays as it was).
class FetchedFile {
 public:
  static qel::Result<FetchedFile, platform::IoError> open(const std::filesystem::path& dest);
  FetchedFile(FetchedFile&&) noexcept;
  FetchedFile& operator=(FetchedFile&&) = delete;
  ~FetchedFile();

  qel::Result<void, platform::IoError> write(std::string_view piece);
  qel::Result<void, platform::IoError> commit();
  const std::filesystem::path& temp_path() const { return temp_; }

 private:
  FetchedFile(std::filesystem::path dest, std::filesystem::path temp, platform::Fd fd);
  void discard();

  std::filesystem::path dest_;
  std::filesystem::path temp_;
  platform::Fd fd_;
  bool done_ = false;
};

// The whole body written through a FetchedFile, 8 KiB at a time.
qel::Result<void, platform::IoError> write_fetched_file(const std::filesystem::path& dest, std::string_view body);

// Exit 0 written, 3 the owner refused (HTTP 403), 1 anything else.
int fetch_url(const Fetch& f);

}  // namespace qel::cli
