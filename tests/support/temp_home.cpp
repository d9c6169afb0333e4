#include "support/temp_home.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include "support/files.hpp"

namespace qel::test {

TempDir::TempDir(std::string_view prefix, const std::filesystem::path& parent) {
  std::string tmpl = (parent / (std::string(prefix) + "-XXXXXX")).string();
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

std::filesystem::path make_daemon_home(const std::filesystem::path& dir, EnvGuard& env) {
  auto home = dir / "home";
  std::filesystem::create_directories(home);
  std::filesystem::create_directories(dir / "run");
  ::chmod((dir / "run").c_str(), 0700);
  env.set("QEL_HOME", home.string());
  env.set("XDG_RUNTIME_DIR", (dir / "run").string());
  return home;
}

}  // namespace qel::test
