#include "workspace/database_preview.hpp"

#include <sqlite3.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>
#include <string>

#include "base/utf8.hpp"
#include "platform/fs.hpp"
#include "workspace/errors.hpp"
#include "workspace/preview_hooks.hpp"

namespace qv::workspace {

namespace {

// SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX: the connection never leaves the
// thread that opened it.
constexpr int kOpenFlags = 0x8041;
static_assert(kOpenFlags == (SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX));

constexpr const char* kPragmas = "PRAGMA query_only = ON; PRAGMA trusted_schema = OFF;";

constexpr const char* kObjectQuery =
    "SELECT type, name, tbl_name\n"
    "         FROM sqlite_schema\n"
    "         WHERE type IN ('table', 'view', 'index') AND name NOT LIKE 'sqlite_%'\n"
    "         ORDER BY CASE type WHEN 'table' THEN 0 WHEN 'view' THEN 1 ELSE 2 END, name\n"
    "         LIMIT ?1";

constexpr const char* kColumnQuery = "SELECT name, type, \"notnull\", pk FROM pragma_table_info(?1) ORDER BY cid";

// Limits for untrusted files that leave real schemas alone. No value the preview reads (a
// name, a declared type, a schema statement) comes near 16 MiB, and a record claiming more is
// refused before SQLite allocates for it.
constexpr int kMaxValueLength = 16 << 20;
constexpr int kMaxSqlLength = 16 << 20;
// SQLite's usual depth, pinned so a build with a larger (or no) limit cannot recurse deeper on a
// pool thread's stack; generated views with long operator chains stay readable.
constexpr int kMaxExprDepth = 1000;
// The progress handler runs every this many instructions.
constexpr int kProgressPeriod = 100;

// A read-only VFS over a descriptor this process holds: the database name "/fd/<n>" names the
// descriptor, and nothing is ever opened by name. SQLite's own VFS opens by name (resolving links
// in it), so a name swapped meanwhile could hand it another file than the one found below the
// project root.
namespace fd_vfs {

constexpr const char* kName = "qv-fd";
constexpr std::string_view kPrefix = "/fd/";

struct File {
  sqlite3_file base;
  int fd;
};

int fd_of(sqlite3_file* f) { return reinterpret_cast<File*>(f)->fd; }

int x_close(sqlite3_file* f) {
  ::close(fd_of(f));
  return SQLITE_OK;
}

int x_read(sqlite3_file* f, void* out, int amount, sqlite3_int64 offset) {
  if (amount < 0 || offset < 0) return SQLITE_IOERR_READ;
  auto* bytes = static_cast<uint8_t*>(out);
  auto got = platform::read_at(fd_of(f), static_cast<uint64_t>(offset), {bytes, static_cast<size_t>(amount)});
  if (!got) return SQLITE_IOERR_READ;
  if (*got < static_cast<size_t>(amount)) {
    // SQLite requires the rest zeroed on a short read.
    std::memset(bytes + *got, 0, static_cast<size_t>(amount) - *got);
    return SQLITE_IOERR_SHORT_READ;
  }
  return SQLITE_OK;
}

int x_write(sqlite3_file*, const void*, int, sqlite3_int64) { return SQLITE_READONLY; }
int x_truncate(sqlite3_file*, sqlite3_int64) { return SQLITE_READONLY; }
int x_sync(sqlite3_file*, int) { return SQLITE_OK; }

int x_file_size(sqlite3_file* f, sqlite3_int64* size) {
  auto info = platform::file_info_fd(fd_of(f));
  if (!info) return SQLITE_IOERR_FSTAT;
  *size = static_cast<sqlite3_int64>(info->size);
  return SQLITE_OK;
}

int x_lock(sqlite3_file*, int) { return SQLITE_OK; }
int x_check_reserved_lock(sqlite3_file*, int* out) {
  *out = 0;
  return SQLITE_OK;
}
int x_file_control(sqlite3_file*, int, void*) { return SQLITE_NOTFOUND; }
int x_sector_size(sqlite3_file*) { return 512; }
// Nothing changes it while it is read: no locks, no journal, no WAL are looked for.
int x_device_characteristics(sqlite3_file*) { return SQLITE_IOCAP_IMMUTABLE; }

// Version 1: no shared memory, no memory mapping.
const sqlite3_io_methods kMethods = {1,
                                     x_close,
                                     x_read,
                                     x_write,
                                     x_truncate,
                                     x_sync,
                                     x_file_size,
                                     x_lock,
                                     x_lock,
                                     x_check_reserved_lock,
                                     x_file_control,
                                     x_sector_size,
                                     x_device_characteristics,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr};

sqlite3_vfs* base_vfs(sqlite3_vfs* vfs) { return static_cast<sqlite3_vfs*>(vfs->pAppData); }

// Only the main database, by a name this file made; the descriptor is duplicated so SQLite
// closes its own.
int x_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  f->pMethods = nullptr;
  if (name == nullptr || (flags & SQLITE_OPEN_MAIN_DB) == 0) return SQLITE_CANTOPEN;
  std::string_view text(name);
  if (!text.starts_with(kPrefix)) return SQLITE_CANTOPEN;
  int source = 0;
  const auto digits = text.substr(kPrefix.size());
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), source);
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return SQLITE_CANTOPEN;
  const int fd = ::fcntl(source, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return SQLITE_CANTOPEN;
  reinterpret_cast<File*>(f)->fd = fd;
  f->pMethods = &kMethods;
  if (out_flags) *out_flags = SQLITE_OPEN_READONLY;
  return SQLITE_OK;
}

int x_remove(sqlite3_vfs*, const char*, int) { return SQLITE_IOERR_DELETE; }

// No journal, WAL or other file exists beside a descriptor.
int x_access(sqlite3_vfs*, const char*, int, int* out) {
  *out = 0;
  return SQLITE_OK;
}

int x_full_pathname(sqlite3_vfs*, const char* name, int size, char* out) {
  const size_t n = std::strlen(name);
  if (size <= 0 || n >= static_cast<size_t>(size)) return SQLITE_CANTOPEN;
  std::memcpy(out, name, n + 1);
  return SQLITE_OK;
}

int x_randomness(sqlite3_vfs* vfs, int n, char* out) { return base_vfs(vfs)->xRandomness(base_vfs(vfs), n, out); }
int x_sleep(sqlite3_vfs* vfs, int micros) { return base_vfs(vfs)->xSleep(base_vfs(vfs), micros); }
int x_current_time(sqlite3_vfs* vfs, double* now) { return base_vfs(vfs)->xCurrentTime(base_vfs(vfs), now); }
int x_last_error(sqlite3_vfs*, int, char*) { return 0; }

// Registered once, for the process; the default VFS lends time, sleep and randomness.
const char* registered_name() {
  static const bool registered = [] {
    static sqlite3_vfs vfs{};
    sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
    if (base == nullptr) return false;
    vfs.iVersion = 1;
    vfs.szOsFile = sizeof(File);
    vfs.mxPathname = 64;
    vfs.zName = kName;
    vfs.pAppData = base;
    vfs.xOpen = x_open;
    vfs.xDelete = x_remove;
    vfs.xAccess = x_access;
    vfs.xFullPathname = x_full_pathname;
    vfs.xRandomness = x_randomness;
    vfs.xSleep = x_sleep;
    vfs.xCurrentTime = x_current_time;
    vfs.xGetLastError = x_last_error;
    return sqlite3_vfs_register(&vfs, 0) == SQLITE_OK;
  }();
  return registered ? kName : nullptr;
}

}  // namespace fd_vfs

// SQLite's heap, counted per thread while a preview runs there. SQLite has one allocator for the
// process, set before it starts: the system one, wrapped when this file is loaded. A preview
// charges what its connection allocates to its own meter, so a schema that makes SQLite build
// a huge view expansion runs out of its own bytes, not those of the previews beside it.
namespace heap {

struct Meter {
  uint64_t held = 0;  // bytes held now
  uint64_t held_limit = 0;
  uint64_t work = 0;  // bytes allocated since the limit was last set
  uint64_t work_limit = 0;

  bool charge(uint64_t n) {
    if (held + n > held_limit || work + n > work_limit) return false;
    held += n;
    work += n;
    return true;
  }
  void credit(uint64_t n) { held -= std::min(held, n); }
};

thread_local Meter* t_meter = nullptr;
sqlite3_mem_methods g_system{};

uint64_t rounded(int n) { return static_cast<uint64_t>(g_system.xRoundup(n)); }

void* x_malloc(int n) {
  if (Meter* m = t_meter; m && !m->charge(rounded(n))) return nullptr;
  return g_system.xMalloc(n);
}

void x_free(void* p) {
  if (Meter* m = t_meter; m && p) m->credit(static_cast<uint64_t>(g_system.xSize(p)));
  g_system.xFree(p);
}

void* x_realloc(void* p, int n) {
  if (Meter* m = t_meter) {
    const uint64_t before = p ? static_cast<uint64_t>(g_system.xSize(p)) : 0;
    const uint64_t after = rounded(n);
    if (after > before && !m->charge(after - before)) return nullptr;
    if (after < before) m->credit(before - after);
  }
  return g_system.xRealloc(p, n);
}

int x_size(void* p) { return g_system.xSize(p); }
int x_roundup(int n) { return g_system.xRoundup(n); }
int x_init(void*) { return g_system.xInit(g_system.pAppData); }
void x_shutdown(void*) { g_system.xShutdown(g_system.pAppData); }

bool install() {
  if (sqlite3_config(SQLITE_CONFIG_GETMALLOC, &g_system) != SQLITE_OK || g_system.xMalloc == nullptr) return false;
  static sqlite3_mem_methods metered = {x_malloc, x_free, x_realloc, x_size, x_roundup, x_init, x_shutdown, nullptr};
  return sqlite3_config(SQLITE_CONFIG_MALLOC, &metered) == SQLITE_OK;
}

// At load, before anything in the process starts SQLite; a process that started it earlier
// cannot be metered and previews no database.
const bool g_metered = install();

// Charges this thread's SQLite allocations to `meter` for one scope.
class ScopedMeter {
 public:
  explicit ScopedMeter(Meter& meter) : previous_(t_meter) { t_meter = &meter; }
  ~ScopedMeter() { t_meter = previous_; }
  ScopedMeter(const ScopedMeter&) = delete;
  ScopedMeter& operator=(const ScopedMeter&) = delete;

 private:
  Meter* previous_;
};

}  // namespace heap

struct Closer {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Db = std::unique_ptr<sqlite3, Closer>;

struct Finalizer {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, Finalizer>;

struct Progress {
  uint64_t calls_left = 0;
};

int on_progress(void* context) {
  auto* p = static_cast<Progress*>(context);
  if (cancel_requested() || p->calls_left == 0) return 1;  // interrupts the statement
  --p->calls_left;
  return 0;
}

bool harden(sqlite3* db, Progress& progress) {
  int on = -1;
  if (sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, &on) != SQLITE_OK || on != 1) return false;
  int ext = -1;
  if (sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, &ext) != SQLITE_OK || ext != 0) return false;
  sqlite3_limit(db, SQLITE_LIMIT_LENGTH, kMaxValueLength);
  sqlite3_limit(db, SQLITE_LIMIT_SQL_LENGTH, kMaxSqlLength);
  sqlite3_limit(db, SQLITE_LIMIT_EXPR_DEPTH, kMaxExprDepth);
  sqlite3_progress_handler(db, kProgressPeriod, on_progress, &progress);
  return true;
}

Stmt prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) {
    sqlite3_finalize(raw);
    return nullptr;
  }
  return Stmt(raw);
}

// Column `i` of the current row when it is text and valid UTF-8.
std::optional<std::string> text_column(sqlite3_stmt* s, int i) {
  if (sqlite3_column_type(s, i) != SQLITE_TEXT) return std::nullopt;
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
  const int n = sqlite3_column_bytes(s, i);
  std::string_view text = p ? std::string_view(p, static_cast<size_t>(n)) : std::string_view();
  if (!is_valid_utf8(text)) return std::nullopt;
  return std::string(text);
}

// The columns of a table or view; nothing when the query fails at any point.
std::optional<std::vector<proto::DatabaseColumn>> read_columns(sqlite3* db, const std::string& object) {
  Stmt stmt = prepare(db, kColumnQuery);
  if (!stmt ||
      sqlite3_bind_text(stmt.get(), 1, object.data(), static_cast<int>(object.size()), SQLITE_TRANSIENT) != SQLITE_OK)
    return std::nullopt;
  std::vector<proto::DatabaseColumn> columns;
  while (columns.size() < kDatabaseColumnLimit) {
    const int rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return std::nullopt;
    if (sqlite3_column_type(stmt.get(), 2) != SQLITE_INTEGER || sqlite3_column_type(stmt.get(), 3) != SQLITE_INTEGER)
      return std::nullopt;
    const auto not_null = sqlite3_column_int64(stmt.get(), 2);
    const auto pk = sqlite3_column_int64(stmt.get(), 3);
    auto name = text_column(stmt.get(), 0);
    auto type = text_column(stmt.get(), 1);
    if (!name || !type) return std::nullopt;
    columns.push_back(proto::DatabaseColumn{std::move(*name), std::move(*type), not_null == 0 && pk == 0, pk != 0});
  }
  return columns;
}

std::optional<SchemaListing> list_schema(sqlite3* db, heap::Meter& meter, const DatabaseProbeLimits& limits) {
  if (sqlite3_exec(db, kPragmas, nullptr, nullptr, nullptr) != SQLITE_OK) return std::nullopt;
  struct Row {
    std::string type, name, table;
  };
  std::vector<Row> rows;
  {
    Stmt stmt = prepare(db, kObjectQuery);
    if (!stmt || sqlite3_bind_int64(stmt.get(), 1, kDatabaseObjectLimit + 1) != SQLITE_OK) return std::nullopt;
    for (;;) {
      const int rc = sqlite3_step(stmt.get());
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return std::nullopt;
      auto type = text_column(stmt.get(), 0);
      auto name = text_column(stmt.get(), 1);
      auto table = text_column(stmt.get(), 2);
      if (!type || !name || !table) return std::nullopt;
      rows.push_back(Row{std::move(*type), std::move(*name), std::move(*table)});
    }
  }  // finalized before the column queries run
  SchemaListing out;
  out.has_more = rows.size() > kDatabaseObjectLimit;
  if (out.has_more) rows.resize(kDatabaseObjectLimit);
  uint64_t column_work_left = limits.column_work_limit;
  for (auto& row : rows) {
    proto::DatabaseObject object{std::move(row.name), std::move(row.type), std::nullopt, {}};
    if (object.kind == "table" || object.kind == "view") {
      // Each its own share of the work, so one costly view leaves the others their columns.
      meter.work = 0;
      meter.work_limit = std::min(limits.object_work_limit, column_work_left);
      object.columns = read_columns(db, object.name).value_or(std::vector<proto::DatabaseColumn>{});
      column_work_left -= std::min(column_work_left, meter.work);
    } else if (object.kind == "index") {
      object.table_name = std::move(row.table);
    }
    out.objects.push_back(std::move(object));
  }
  return out;
}

}  // namespace

std::string build_sqlite_uri(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file:";
  for (unsigned char c : path) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '/' || c == ':' || c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  out += "?mode=ro&immutable=1";
  return out;
}

std::optional<SchemaListing> read_open_database_schema(int fd, const DatabaseProbeLimits& limits) {
  if (!heap::g_metered) return std::nullopt;
  heap::Meter meter{0, limits.memory_limit, 0, limits.schema_work_limit};
  heap::ScopedMeter metered(meter);  // outlives the connection
  const char* vfs = fd_vfs::registered_name();
  if (vfs == nullptr) return std::nullopt;
  const std::string uri = build_sqlite_uri(std::string(fd_vfs::kPrefix) + std::to_string(fd));
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(uri.c_str(), &raw, kOpenFlags, vfs);
  Db db(raw);  // closed on every path
  if (rc != SQLITE_OK || !db) return std::nullopt;
  Progress progress{limits.step_budget / kProgressPeriod};
  if (!harden(db.get(), progress)) return std::nullopt;
  return list_schema(db.get(), meter, limits);
}

std::optional<SchemaListing> read_database_schema(const std::string& path, const DatabaseProbeLimits& limits) {
  auto fd = platform::open_read_no_follow(path);
  if (!fd) return std::nullopt;
  return read_open_database_schema(fd->get(), limits);
}

std::optional<proto::DatabasePreview> preview_database(int fd, std::string_view path_text, uint64_t size) {
  auto schema = read_open_database_schema(fd);
  if (!schema) return std::nullopt;
  return proto::DatabasePreview{std::string(path_text), "sqlite", size, std::move(schema->objects), schema->has_more};
}

}  // namespace qv::workspace
