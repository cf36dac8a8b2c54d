#pragma once
// Schema versions of the stores that share one SQLite file: each family of tables keeps its
// applied versions in a migrations table of its own.
#include <span>
#include <string_view>

namespace quillmar::sqlite {

class Database;

// Brings the tables up to version migrations.size() in one write transaction, recording each
// applied version in `migrations_table` (created when missing). Entry i brings the schema from
// version i to i + 1. A database at a newer version than this build knows is refused with
// SqliteError naming `schema`.
void apply_migrations(Database& db, std::string_view migrations_table, std::span<const char* const> migrations,
                      std::string_view schema);

}  // namespace quillmar::sqlite
