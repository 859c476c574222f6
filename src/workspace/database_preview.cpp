#include "workspace/database_preview.hpp"

#include <sqlite3.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <string>

#include "base/fd_io.hpp"
#include "base/utf8.hpp"
#include "platform/file_copy.hpp"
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
constexpr const char* kWalPragmas = "PRAGMA locking_mode = EXCLUSIVE;";

// A copy is read and written in chunks of this size.
constexpr size_t kCopyChunk = 256 << 10;
// Copies taken again while a checkpoint keeps starting the WAL over, before the preview gives up.
constexpr int kSnapshotAttempts = 3;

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

// A read-only VFS over descriptors this process holds: the database name "/fd/<n>" names the
// descriptor, and nothing is ever opened by name. SQLite's own VFS opens by name (resolving links
// in it), so a name swapped meanwhile could hand it another file than the one found below the
// project root. "/fd/<n>/<w>" is a private copy of a database whose WAL is the private copy <w>:
// its WAL is "/fd/<n>/<w>-wal", and the connection keeps its WAL index in its own heap
// (exclusive locking mode), as nobody else reads these copies.
namespace fd_vfs {

constexpr const char* kName = "qv-fd";
constexpr std::string_view kPrefix = "/fd/";
constexpr std::string_view kWalSuffix = "-wal";

struct File {
  sqlite3_file base;
  int fd;
  bool immutable;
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
// A database read alone changes under nobody: no locks, no journal, no WAL are looked for. The
// copies of a database and its WAL are read as they are, WAL included.
int x_device_characteristics(sqlite3_file* f) {
  return reinterpret_cast<File*>(f)->immutable ? SQLITE_IOCAP_IMMUTABLE : 0;
}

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

std::optional<int> parse_fd(std::string_view digits) {
  int fd = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), fd);
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
  return fd;
}

// A name this file made: the database's descriptor and, for a copy read with its WAL, the WAL's.
struct Named {
  int db = -1;
  std::optional<int> wal;
  bool names_wal = false;  // the name ends in "-wal"
};

std::optional<Named> parse_name(std::string_view text) {
  if (!text.starts_with(kPrefix)) return std::nullopt;
  text.remove_prefix(kPrefix.size());
  Named out;
  if (text.ends_with(kWalSuffix)) {
    out.names_wal = true;
    text.remove_suffix(kWalSuffix.size());
  }
  const auto slash = text.find('/');
  auto db = parse_fd(text.substr(0, slash));
  if (!db) return std::nullopt;
  out.db = *db;
  if (slash != std::string_view::npos) {
    out.wal = parse_fd(text.substr(slash + 1));
    if (!out.wal) return std::nullopt;
  }
  if (out.names_wal && !out.wal) return std::nullopt;
  return out;
}

// Only the main database and the WAL of a copy, by names this file made; the descriptor is
// duplicated so SQLite closes its own.
int x_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  f->pMethods = nullptr;
  if (name == nullptr) return SQLITE_CANTOPEN;
  const auto named = parse_name(name);
  if (!named) return SQLITE_CANTOPEN;
  int source = -1;
  if ((flags & SQLITE_OPEN_MAIN_DB) != 0 && !named->names_wal) {
    source = named->db;
  } else if ((flags & SQLITE_OPEN_WAL) != 0 && named->names_wal) {
    source = *named->wal;
  } else {
    return SQLITE_CANTOPEN;
  }
  const int fd = ::fcntl(source, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return SQLITE_CANTOPEN;
  auto* file = reinterpret_cast<File*>(f);
  file->fd = fd;
  file->immutable = !named->wal;
  f->pMethods = &kMethods;
  if (out_flags) *out_flags = SQLITE_OPEN_READONLY;
  return SQLITE_OK;
}

int x_remove(sqlite3_vfs*, const char*, int) { return SQLITE_IOERR_DELETE; }

// No journal or other file exists beside a descriptor; a copy's WAL does.
int x_access(sqlite3_vfs*, const char* name, int flags, int* out) {
  const auto named = name ? parse_name(name) : std::nullopt;
  *out = flags == SQLITE_ACCESS_EXISTS && named && named->names_wal ? 1 : 0;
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

namespace {

// `name` is the database's name in the VFS above.
std::optional<SchemaListing> open_and_list(const std::string& name, bool with_wal, const DatabaseProbeLimits& limits) {
  if (!heap::g_metered) return std::nullopt;
  heap::Meter meter{0, limits.memory_limit, 0, limits.schema_work_limit};
  heap::ScopedMeter metered(meter);  // outlives the connection
  const char* vfs = fd_vfs::registered_name();
  if (vfs == nullptr) return std::nullopt;
  // A copy with its WAL is not immutable: SQLite then reads the WAL beside it.
  const std::string uri = with_wal ? "file:" + name + "?mode=ro" : build_sqlite_uri(name);
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(uri.c_str(), &raw, kOpenFlags, vfs);
  Db db(raw);  // closed on every path
  if (rc != SQLITE_OK || !db) return std::nullopt;
  Progress progress{limits.step_budget / kProgressPeriod};
  if (!harden(db.get(), progress)) return std::nullopt;
  if (with_wal) {
    // The WAL index in this connection's heap (the VFS shares no memory), before anything is read;
    // and no checkpoint of a read-only copy when it closes.
    int off = -1;
    if (sqlite3_db_config(db.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, &off) != SQLITE_OK || off != 1)
      return std::nullopt;
    if (sqlite3_exec(db.get(), kWalPragmas, nullptr, nullptr, nullptr) != SQLITE_OK) return std::nullopt;
  }
  return list_schema(db.get(), meter, limits);
}

// The first bytes of a WAL: its salts and checkpoint sequence change whenever a checkpoint
// starts it over.
constexpr size_t kWalHeaderSize = 32;

std::optional<std::vector<uint8_t>> wal_header(int fd) {
  std::vector<uint8_t> head(kWalHeaderSize);
  auto got = platform::read_at(fd, 0, head);
  if (!got) return std::nullopt;
  head.resize(*got);
  return head;
}

// Copies `from` whole into a new unnamed file; nothing past `limit` bytes, on a read or write
// failure, or once the request is cancelled.
std::optional<platform::Fd> copy_within(int from, uint64_t limit, uint64_t& copied) {
  auto to = platform::create_unnamed_temp_file();
  if (!to) return std::nullopt;
  std::vector<uint8_t> chunk(kCopyChunk);
  copied = 0;
  for (;;) {
    if (cancel_requested()) return std::nullopt;
    auto got = platform::read_at(from, copied, chunk);
    if (!got) return std::nullopt;
    if (*got == 0) break;
    if (*got > limit - copied) return std::nullopt;
    if (!write_all(to->get(), {reinterpret_cast<const char*>(chunk.data()), *got})) return std::nullopt;
    copied += *got;
  }
  return std::move(*to);
}

struct Snapshot {
  platform::Fd db;
  platform::Fd wal;
};

// Private copies of a database and its WAL that agree: the database first, then the WAL, whose
// header is the same before, in and after the copies. A checkpoint meanwhile only writes pages
// the copied WAL still holds; one that starts the WAL over could leave the copied database newer
// than the copied WAL, so the copies are taken again.
std::optional<Snapshot> copy_snapshot(int db_fd, int wal_fd, uint64_t limit) {
  for (int attempt = 0; attempt < kSnapshotAttempts; ++attempt) {
    const auto before = wal_header(wal_fd);
    if (!before) return std::nullopt;
    uint64_t db_size = 0;
    uint64_t wal_size = 0;
    auto db = copy_within(db_fd, limit, db_size);
    if (!db) return std::nullopt;
    auto wal = copy_within(wal_fd, limit - db_size, wal_size);
    if (!wal) return std::nullopt;
    const auto copied = wal_header(wal->get());
    const auto after = wal_header(wal_fd);
    if (!copied || !after) return std::nullopt;
    if (*before == *copied && *copied == *after) return Snapshot{std::move(*db), std::move(*wal)};
  }
  return std::nullopt;
}

}  // namespace

std::optional<SchemaListing> read_open_database_schema(int fd, const DatabaseProbeLimits& limits) {
  return open_and_list(std::string(fd_vfs::kPrefix) + std::to_string(fd), false, limits);
}

std::optional<SchemaListing> read_database_schema_at(int fd, int dir_fd, const std::string& name,
                                                     const DatabaseProbeLimits& limits) {
  // SQLite reads a WAL wherever one lies beside the database, whatever its header says.
  auto wal = platform::open_read_no_follow_at(dir_fd, name + std::string(fd_vfs::kWalSuffix));
  if (!wal) {
    // None there, or none can be: the database alone is all there is.
    if (wal.error() == ENOENT || wal.error() == ENAMETOOLONG) return read_open_database_schema(fd, limits);
    return std::nullopt;
  }
  auto info = platform::file_info_fd(wal->get());
  if (!info || info->type != platform::FileType::Regular) return std::nullopt;
  if (info->size == 0) return read_open_database_schema(fd, limits);
  auto copies = copy_snapshot(fd, wal->get(), limits.copy_limit);
  if (!copies) return std::nullopt;
  return open_and_list(
      std::string(fd_vfs::kPrefix) + std::to_string(copies->db.get()) + "/" + std::to_string(copies->wal.get()), true,
      limits);
}

std::optional<SchemaListing> read_database_schema(const std::string& path, const DatabaseProbeLimits& limits) {
  const auto slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  auto dir_fd = platform::open_directory_handle(dir);
  if (!dir_fd) return std::nullopt;
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  auto fd = platform::open_read_no_follow_at(dir_fd->get(), name);
  if (!fd) return std::nullopt;
  return read_database_schema_at(fd->get(), dir_fd->get(), name, limits);
}

std::optional<proto::DatabasePreview> preview_database(const platform::BeneathFile& found, int fd,
                                                       std::string_view path_text, uint64_t size, uint64_t copy_limit) {
  DatabaseProbeLimits limits;
  limits.copy_limit = copy_limit;
  auto schema = read_database_schema_at(fd, found.dir.get(), found.name, limits);
  if (!schema) return std::nullopt;
  return proto::DatabasePreview{std::string(path_text), "sqlite", size, std::move(schema->objects), schema->has_more};
}

}  // namespace qv::workspace
