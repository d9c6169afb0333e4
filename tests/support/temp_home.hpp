// Temporary directories for tests, and a temporary state home that QEL_HOME points at
// while it lives.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "support/env.hpp"

namespace qel::test {

// A fresh /tmp/<prefix>-XXXXXX (short, so that sockets fit under it), removed with
// everything in it when this ends. path() is empty when it could not be made.
class TempDir {
 public:
  // Made below `parent` (which must exist).
  explicit TempDir(std::string_view prefix = "qel-test", const std::filesystem::path& parent = "/tmp");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  bool made() const { return !path_.empty(); }
  // Writes `text` at `rel` below the directory, making its directories; the file's path.
  std::filesystem::path write(const std::filesystem::path& rel, std::string_view text) const;

 private:
  std::filesystem::path path_;
};

// A fresh directory set as QEL_HOME; the old value comes back when this ends.
class TempHome : public TempDir {
 public:
  explicit TempHome(std::string_view prefix = "qel-home");

  // Where the endpoint `id` perches in this home (made by whoever needs it).
  std::filesystem::path perch(const std::string& id) const { return path() / "vunery" / id; }
  EnvGuard& env() { return env_; }

 private:
  EnvGuard env_;
};

// Below `dir`: a state home and a private runtime directory (0700) that QEL_HOME and
// XDG_RUNTIME_DIR point at through `env`, as a daemon under test needs them; the home.
std::filesystem::path make_daemon_home(const std::filesystem::path& dir, EnvGuard& env);

}  // namespace qel::test
