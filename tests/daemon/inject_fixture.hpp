// A translation binary for tests (a small sh script with a few behaviours), and the
// shared file, environment and wait helpers with this folder's bounds.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "support/env.hpp"
#include "support/files.hpp"
#include "support/wait.hpp"

namespace qel::daemon::testing {

// Answers each `event` line with key commands chosen by its first argument, and
// appends every line it reads to the file named by its second.
//   type      text, enter, commit
//   slow      text, a 400 ms pause, enter, commit
//   nocommit  text only
//   late      text, a 120 s pause (far past any deadline a test sets), commit
//   die       exits
//   noisy     two bad lines and a blank one, then as type (with "Enter")
inline constexpr std::string_view kTranslatorScript = R"(mode=$1; log=${2:-/dev/null}
while IFS= read -r line; do
  printf '%s\n' "$line" >> "$log"
  case "$line" in
    *'"type":"event"'*)
      t=${line#*\"envelope\":\"}; t=${t%\"\}}
      case "$mode" in
        die) exit 0;;
        nocommit) printf '{"text":"%s"}\n' "$t";;
        late) printf '{"text":"%s"}\n{"delay_ms":120000}\n{"commit":true}\n' "$t";;
        slow) printf '{"text":"%s"}\n{"delay_ms":400}\n{"key":"enter"}\n{"commit":true}\n' "$t";;
        noisy) printf 'not json\n{"delay_ms":"x"}\n  \n{"text":"%s"}\n{"key":" Enter "}\n{"commit":true}\n' "$t";;
        *) printf '{"text":"%s"}\n{"key":"enter"}\n{"commit":true}\n' "$t";;
      esac;;
  esac
done
)";

inline std::filesystem::path write_translator(const std::filesystem::path& dir) {
  auto p = dir / "translator.sh";
  std::ofstream(p) << kTranslatorScript;
  return p;
}

inline std::vector<std::string> translator_argv(const std::filesystem::path& script, std::string mode,
                                                const std::filesystem::path& log) {
  return {"/bin/sh", script.string(), std::move(mode), log.string()};
}

using qel::test::ScopedEnv;

inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  return qel::test::wait_until(cond, limit);
}

// The process's standard error, sent to a file that can be read while it fills, so a
// test waits for the line it expects instead of for a time; put back when this ends.
class StderrTap {
 public:
  StderrTap() {
    char path[] = "/tmp/qel-err-XXXXXX";
    int fd = ::mkstemp(path);
    if (fd < 0) return;
    path_ = path;
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  StderrTap(const StderrTap&) = delete;
  StderrTap& operator=(const StderrTap&) = delete;
  ~StderrTap() {
    if (saved_ >= 0) {
      std::fflush(stderr);
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
    }
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  std::string text() const { return path_.empty() ? std::string() : qel::test::slurp(path_); }
  // Whether `line` shows up within `limit`.
  bool saw(std::string_view line, std::chrono::milliseconds limit = std::chrono::seconds(15)) const {
    return eventually([&] { return text().find(line) != std::string::npos; }, limit);
  }

 private:
  std::string path_;
  int saved_ = -1;
};

}  // namespace qel::daemon::testing
