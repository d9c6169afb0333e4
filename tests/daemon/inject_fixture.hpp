// A translation binary for tests (a small sh script with a few behaviours), and the
// shared file, environment and wait helpers with this folder's bounds.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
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

using qel::test::ScopedEnv;

inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  return qel::test::wait_until(cond, limit);
}

}  // namespace qel::daemon::testing
