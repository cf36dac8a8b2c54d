#pragma once
// The tables of the runtime-context stores. The context store and the dispatch-receipt store share
// them (and may share a file with the checkpoint store); each opens them through this.
#include <memory>
#include <string>

#include "quillmar_sqlite/sqlite_database.hpp"

namespace quillmar::sqlite {

// Opens `path` with synchronous=FULL and brings the runtime-context tables up to date.
std::unique_ptr<Database> open_runtime_context_database(const std::string& path);

}  // namespace quillmar::sqlite
