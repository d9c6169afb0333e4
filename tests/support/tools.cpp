/*
 * Finds executables by walking PATH and then two fixed system directories, reading the environment
 * afresh on each call; tool and missing_tool both rest on tool_path, so they agree on what counts
 * as found.
 */
#include "support/tools.hpp"

#include <unistd.h>

#include <cstdlib>

namespace qel::test {

namespace {

constexpr std::string_view kSystemDirs[] = {"/usr/sbin", "/sbin"};

bool runnable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

}  // namespace

std::optional<std::string> tool_path(std::string_view name) {
  const char* env = std::getenv("PATH");
  std::string_view path = env ? env : "";
  while (true) {
    const auto colon = path.find(':');
    // With no colon left, npos makes substr take the whole rest, so the last entry is still tried
    // before the loop ends.
    const auto dir = path.substr(0, colon);
    // An empty entry is the working directory, which holds no system tool.
    if (!dir.empty() && dir.front() == '/')
      if (auto p = std::string(dir) + "/" + std::string(name); runnable(p)) return p;
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  for (auto dir : kSystemDirs)
    if (auto p = std::string(dir) + "/" + std::string(name); runnable(p)) return p;
  return std::nullopt;
}

std::string path_with_system_dirs() {
  const char* env = std::getenv("PATH");
  std::string path = env ? env : "";
  for (auto dir : kSystemDirs) {
    // Colons at both ends make whole entries match: in ":/usr/sbin:/bin:" the search for ":/sbin:"
    // fails, so /sbin is still added.
    const std::string padded = ":" + path + ":";
    if (padded.find(":" + std::string(dir) + ":") == std::string::npos)
      path += (path.empty() ? "" : ":") + std::string(dir);
  }
  return path;
}

std::string tool(std::string_view name) { return tool_path(name).value_or(std::string(name)); }

std::optional<std::string> missing_tool(std::initializer_list<std::string_view> names) {
  for (auto name : names)
    if (!tool_path(name))
      return std::string(name) + " is not installed (not on PATH, nor in /usr/sbin or /sbin)";
  return std::nullopt;
}

}  // namespace qel::test
