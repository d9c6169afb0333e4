// A temporary state home for command-line tests: QEL_HOME points at it while the
// object lives.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace qel::cli::testing {

class TempHome {
 public:
  TempHome() {
    char tmpl[] = "/tmp/qel-cli-home-XXXXXX";
    path_ = ::mkdtemp(tmpl);
    if (const char* old = ::getenv("QEL_HOME")) saved_ = old;
    ::setenv("QEL_HOME", path_.c_str(), 1);
  }
  ~TempHome() {
    if (saved_) {
      ::setenv("QEL_HOME", saved_->c_str(), 1);
    } else {
      ::unsetenv("QEL_HOME");
    }
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Writes `text` at a path relative to the home, creating its directories.
  void write(const std::string& rel, const std::string& text) const {
    auto p = path_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }

  // A perch directly under vunery (or nested under `parent`) with an info.json.
  // `extra_json` holds further members (",\"pid\":12"); a member named there replaces
  // the default one.
  void perch(const std::string& id, const std::string& extra_json = "", const std::string& parent = "") const {
    std::string rel = parent.empty() ? "vunery/" + id : "vunery/" + parent + "/nested/" + id;
    std::string json = "{\"id\":\"" + id + "\",\"started\":\"0\",\"state\":\"live_agent\"";
    if (extra_json.find("\"pid\"") == std::string::npos) json += ",\"pid\":0";
    if (extra_json.find("\"session_id\"") == std::string::npos) json += ",\"session_id\":\"\"";
    write(rel + "/info.json", json + extra_json + "}");
  }

 private:
  std::filesystem::path path_;
  std::optional<std::string> saved_;
};

}  // namespace qel::cli::testing
