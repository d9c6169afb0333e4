// Test helpers: a temporary state home set as QEL_HOME, environment restoring, and
// whole-file reads and writes.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>

#include "platform/fs.hpp"

class EnvGuard {
 public:
  explicit EnvGuard(std::initializer_list<const char*> names) {
    for (auto n : names) {
      const char* v = ::getenv(n);
      saved_[n] = v ? std::optional<std::string>(v) : std::nullopt;
    }
  }
  ~EnvGuard() {
    for (auto& [n, v] : saved_) set(n, v);
  }
  void set(const std::string& name, const std::optional<std::string>& value) {
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// A fresh directory under /tmp, set as QEL_HOME for the test's lifetime.
class TestHome {
 public:
  TestHome() : env_({"QEL_HOME"}) {
    char tmpl[] = "/tmp/qel-home-test-XXXXXX";
    path_ = ::mkdtemp(tmpl);
    env_.set("QEL_HOME", path_.string());
  }
  ~TestHome() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  EnvGuard env_;
  std::filesystem::path path_;
};

namespace store_test {

// The file's text, or "<absent>" when it cannot be read.
inline std::string slurp(const std::filesystem::path& p) {
  auto r = qel::platform::fs::read_file(p);
  return r ? *r : "<absent>";
}

// Writes `text` as the whole file, making its directory first; the file's path.
inline std::filesystem::path put(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  return p;
}

}  // namespace store_test
