// A translation binary for tests (a small sh script with a few behaviours), a scoped
// environment variable, and a poll helper.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace qel::daemon::testing {

// Answers each `event` line with key commands chosen by its first argument, and
// appends every line it reads to the file named by its second.
//   type      text, enter, commit
//   slow      text, a 400 ms pause, enter, commit
//   nocommit  text only
//   late      text, a 5 s pause, commit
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
        late) printf '{"text":"%s"}\n{"delay_ms":5000}\n{"commit":true}\n' "$t";;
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

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Sets (or clears) one variable and restores it at scope end.
struct EnvScope {
  std::string name;
  std::optional<std::string> old;
  EnvScope(std::string n, std::optional<std::string> v) : name(std::move(n)) {
    if (const char* o = std::getenv(name.c_str())) old = o;
    if (v)
      ::setenv(name.c_str(), v->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
  ~EnvScope() {
    if (old)
      ::setenv(name.c_str(), old->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
  EnvScope(const EnvScope&) = delete;
};

inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

}  // namespace qel::daemon::testing
