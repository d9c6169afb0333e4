// A private directory for the targets whose readers take a path: each input is
// written to a file there, so the reader meets it as it meets the file another
// process wrote. The directory goes when the process exits.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

namespace qel::fuzz {

inline const std::filesystem::path& scratch_dir() {
  // Never destroyed: the exit handler that removes the directory runs after the
  // destructors of statics made before it was registered.
  static const std::filesystem::path* dir = [] {
    std::error_code ec;
    std::string base = std::filesystem::temp_directory_path(ec).string();
    if (ec || base.empty()) base = "/tmp";
    std::string tmpl = base + "/qel-fuzz-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    auto* p = new std::filesystem::path(tmpl);
    std::atexit([] {
      std::error_code rm;
      std::filesystem::remove_all(scratch_dir(), rm);
    });
    return p;
  }();
  return *dir;
}

// Replaces the file's content with the bytes.
inline std::filesystem::path put_file(std::string_view name, std::string_view bytes) {
  std::filesystem::path p = scratch_dir() / name;
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) std::abort();
  return p;
}

}  // namespace qel::fuzz
