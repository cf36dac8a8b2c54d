/*
 * Brings a database's schema up to the newest of a list of migration scripts and records each
 * applied version in a table named by the caller. Version n is the script at index n-1, and the
 * table's highest recorded version tells how many scripts have already run. The version check and
 * every step run inside one write_transaction call.
 */
#include "quillmar_sqlite/sqlite_migrations.hpp"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "quillmar_core/canonical.hpp"
#include "quillmar_sqlite/sqlite_database.hpp"

namespace quillmar::sqlite {

void apply_migrations(Database& db, std::string_view migrations_table, std::span<const char* const> migrations,
                      std::string_view schema) {
  // The table name is spliced into SQL text: only plain identifiers are accepted.
  const bool plain = !migrations_table.empty() && std::all_of(migrations_table.begin(), migrations_table.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
  if (!plain) throw std::invalid_argument("migrations table name must be a plain identifier");
  const std::string table(migrations_table);
  const auto latest = static_cast<std::int64_t>(migrations.size());
  db.write_transaction([&] {
    db.exec("CREATE TABLE IF NOT EXISTS " + table + " (version INTEGER PRIMARY KEY, applied_at INTEGER NOT NULL)");
    std::int64_t current = 0;
    {
      auto query = db.prepare("SELECT COALESCE(MAX(version), 0), COALESCE(MIN(version), 1) FROM " + table);
      if (query->step()) current = query->column_int64(0);
      // COALESCE makes an empty table yield 0 and 1, so a fresh database passes this check, while
      // a stored version of 0 or below fails it.
      if (current < 0 || query->column_int64(1) < 1) {
        throw SqliteError("SQLite " + std::string(schema) + " schema: table " + table +
                              " holds a version below 1, which no build writes; the database is damaged",
                          0);
      }
    }
    if (current > latest) {
      throw SqliteError("SQLite " + std::string(schema) + " schema version " + std::to_string(current) +
                            " is newer than this build supports (" + std::to_string(latest) + ")",
                        0);
    }
    // Example: with three scripts and versions 1 and 2 recorded, current is 2, so only
    // migrations[2] runs and it is recorded as version 3.
    for (std::int64_t version = current + 1; version <= latest; ++version) {
      db.exec(migrations[static_cast<std::size_t>(version - 1)]);
      auto insert = db.prepare("INSERT INTO " + table + " (version, applied_at) VALUES (?1, ?2)");
      insert->bind(1, version).bind(2, now_ms());
      insert->run();
    }
  });
}

}  // namespace quillmar::sqlite
