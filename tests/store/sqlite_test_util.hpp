// Small SQLite helpers: a second connection to a store's file and what it shows.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>

namespace qel::testing_util {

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
