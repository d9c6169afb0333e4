#include "term/winprog.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>

namespace qel::term {

namespace {

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

ResolvedProgram by_kind(const std::string& program) {
  std::string_view name = program;
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name = name.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot != std::string_view::npos && dot != 0) {
    std::string ext = lower(name.substr(dot + 1));
    if (ext == "bat" || ext == "cmd" || ext == "ps1") return {"/bin/sh", {program}};
  }
  return {program, {}};
}

}  // namespace

namespace winprog {

std::optional<std::string> parent_dir(std::string_view program) {
  auto slash = program.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return std::string(program.substr(0, slash));
}

std::vector<std::string> path_dirs() {
  std::vector<std::string> dirs;
  const char* path = std::getenv("PATH");
  if (!path) return dirs;
  std::string_view rest(path);
  for (;;) {
    auto colon = rest.find(':');
    std::string_view entry = rest.substr(0, colon);
    dirs.emplace_back(entry.empty() ? "." : std::string(entry));
    if (colon == std::string_view::npos) break;
    rest = rest.substr(colon + 1);
  }
  return dirs;
}

}  // namespace winprog

ResolvedProgram resolve_windows_program(std::string_view program_text) {
  std::string program(program_text);
  if (program.find('/') != std::string::npos || program.empty()) return by_kind(program);
  for (auto& dir : winprog::path_dirs()) {
    std::string candidate = dir + "/" + program;
    if (is_executable_file(candidate)) return by_kind(candidate);
  }
  // A script found on PATH without the execute bit still runs through the shell.
  for (auto& dir : winprog::path_dirs()) {
    std::string candidate = dir + "/" + program;
    if (is_regular_file(candidate) && by_kind(candidate).program == "/bin/sh") return by_kind(candidate);
  }
  return by_kind(program);
}

}  // namespace qel::term
