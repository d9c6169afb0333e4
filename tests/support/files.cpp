#include "support/files.hpp"

#include <fstream>
#include <iterator>

namespace qel::test {

std::optional<std::string> read(const std::filesystem::path& p) {
  // A directory opens as a stream; it is no file to read.
  std::error_code ec;
  if (std::filesystem::is_directory(p, ec)) return std::nullopt;
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  // A read that fails underneath (a /proc file of a process that just went) throws.
  try {
    std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return out;
  } catch (const std::ios_base::failure&) {
    return std::nullopt;
  }
}

std::string slurp(const std::filesystem::path& p, std::string_view absent) {
  auto r = read(p);
  return r ? std::move(*r) : std::string(absent);
}

std::filesystem::path put(const std::filesystem::path& p, std::string_view text) {
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc).write(text.data(), static_cast<std::streamsize>(text.size()));
  return p;
}

namespace marked {
std::string slurp(const std::filesystem::path& p) { return test::slurp(p, "<absent>"); }
}  // namespace marked

}  // namespace qel::test
