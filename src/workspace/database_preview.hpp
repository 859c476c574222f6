#pragma once
// The schema of an SQLite file: tables, views and indexes with the columns of tables and views,
// read through a read-only, query-only connection hardened for untrusted files. Any failure is
// silent (nothing), so read_file goes on as for any other file. The connection lives on the
// calling thread only and is closed before these return. A database is read immutable; one with
// a WAL beside it is read from private copies of both, so what the WAL holds is listed while
// neither file is written or locked and its writer goes on.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/workspace_response.hpp"

namespace qv::workspace {

// Objects listed; one more row is asked for to tell whether there are more.
inline constexpr size_t kDatabaseObjectLimit = 50;
// Columns read per table or view.
inline constexpr size_t kDatabaseColumnLimit = 50;

struct DatabaseProbeLimits {
  // SQLite virtual-machine instructions one preview may run; a hostile schema or a huge one
  // stops here instead of holding a pool thread. Real previews run a few thousand.
  uint64_t step_budget = 50'000'000;
  // SQLite expands the views a view reads while it works out its columns, before a single
  // instruction runs: a chain of views that each join the one before with itself doubles the work
  // with every view. What it allocates is the measure of that work, and its heap is counted per
  // preview (on the preview's thread), so a hostile file spends its own bounds only:
  // the bytes SQLite may hold at once for one preview, with the schema it loads and its caches
  // (real schemas hold a few MiB);
  uint64_t memory_limit = 64u << 20;
  // the bytes it may allocate, in all, while it opens the file and reads the schema's objects;
  uint64_t schema_work_limit = 256u << 20;
  // and while it works out the columns of one table or view (a view over a few levels of joined
  // views takes well under 1 MiB), and of all of them together. A table or view whose columns
  // would cost more is listed without them.
  uint64_t object_work_limit = 16u << 20;
  uint64_t column_work_limit = 96u << 20;
  // The bytes of a database and its WAL copied together: read_file's limit for the database
  // alone, so a preview with a WAL reads and writes no more than one without.
  uint64_t copy_limit = 64u << 20;
};

struct SchemaListing {
  std::vector<proto::DatabaseObject> objects;
  bool has_more = false;
  bool operator==(const SchemaListing&) const = default;
};

// "file:{path}?mode=ro&immutable=1" with the path's bytes percent-encoded except ASCII letters,
// digits and "-./:_~".
std::string build_sqlite_uri(std::string_view path);

// Lists the schema of the file open as `fd` (the caller keeps it), read through that descriptor
// only: SQLite never opens anything by name.
std::optional<SchemaListing> read_open_database_schema(int fd, const DatabaseProbeLimits& limits = {});
// The database open as `fd`, named `name` in the directory `dir_fd`: with what its WAL holds
// when "<name>-wal" lies there and is not empty. Nothing when that WAL can't be read whole (not a
// regular file, unreadable, the two over `copy_limit`, or started over by a checkpoint under
// every copy), rather than a listing of the database alone.
std::optional<SchemaListing> read_database_schema_at(int fd, int dir_fd, const std::string& name,
                                                     const DatabaseProbeLimits& limits = {});
// The same for the file at `path`, opened without following a final link.
std::optional<SchemaListing> read_database_schema(const std::string& path, const DatabaseProbeLimits& limits = {});

}  // namespace qv::workspace
