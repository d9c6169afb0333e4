// A temporary state home per test (QEL_HOME points at it) and small SQLite helpers.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>

namespace qel::testing_util {

class TempHome {
 public:
  TempHome() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qel-store-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    if (made == nullptr) std::abort();
    dir_ = made;
    if (const char* old = std::getenv("QEL_HOME")) saved_ = old;
    ::setenv("QEL_HOME", dir_.c_str(), 1);
  }
  ~TempHome() {
    if (saved_) {
      ::setenv("QEL_HOME", saved_->c_str(), 1);
    } else {
      ::unsetenv("QEL_HOME");
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& path() const { return dir_; }
  std::filesystem::path perch(const std::string& name) const { return dir_ / "vunery" / name; }

 private:
  std::filesystem::path dir_;
  std::optional<std::string> saved_;
};

// Sets or unsets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

// A plain second connection, for looking at or tampering with a store's file.
inline SQLite::Database raw_db(const std::filesystem::path& file) {
  return SQLite::Database(file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
}

inline std::vector<std::string> column_names(SQLite::Database& db, const std::string& table) {
  std::vector<std::string> out;
  SQLite::Statement q(db, "PRAGMA table_info(" + table + ")");
  while (q.executeStep()) out.push_back(q.getColumn(1).getString());
  return out;
}

inline std::string journal_mode(SQLite::Database& db) {
  SQLite::Statement q(db, "PRAGMA journal_mode");
  q.executeStep();
  return q.getColumn(0).getString();
}

}  // namespace qel::testing_util
