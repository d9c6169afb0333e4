#include "support/temp_home.hpp"

#include <stdlib.h>

#include "support/files.hpp"

namespace qel::test {

TempDir::TempDir(std::string_view prefix) {
  std::string tmpl = "/tmp/" + std::string(prefix) + "-XXXXXX";
  if (::mkdtemp(tmpl.data())) path_ = tmpl;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(const std::filesystem::path& rel, std::string_view text) const {
  return put(path_ / rel, text);
}

TempHome::TempHome(std::string_view prefix) : TempDir(prefix) { env_.set("QEL_HOME", path().string()); }

}  // namespace qel::test
