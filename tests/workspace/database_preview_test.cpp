// Database schema previews over SQLite files built in the tests: what is listed and in which
// order, the limits, damaged files, and that reading leaves the file and its directory alone.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "workspace/database_preview.hpp"
#include "workspace/file_preview.hpp"
#include "workspace/ws_test_util.hpp"

namespace qv::workspace {
namespace database_preview_test {

using proto::DatabaseColumn;
using proto::DatabaseObject;
using test::error_of;
using test::Project;
namespace fs = std::filesystem;

// Runs `sql` in a new database file, then closes it (a WAL file is checkpointed and removed).
void make_db(const fs::path& path, const std::string& sql, bool wal = false) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  const std::string all = (wal ? "PRAGMA journal_mode = WAL;" : "") + ("BEGIN;" + sql + "COMMIT;");
  EXPECT_EQ(sqlite3_exec(db, all.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  ASSERT_EQ(sqlite3_close(db), SQLITE_OK);
}

std::string tables(int n, int first = 0) {
  std::string sql;
  for (int i = first; i < first + n; ++i) sql += fmt::format("CREATE TABLE t{:02} (x);", i);
  return sql;
}

std::string sha256(const fs::path& p) {
  const std::string data = qv::testing::read_file(p);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), len);
}

const std::string kSchema =
    "CREATE TABLE people (id INTEGER PRIMARY KEY, name TEXT NOT NULL, note, age INT);"
    "CREATE TABLE \"SQLiteX\" (a);"  // hidden like SQLite's own: 'sqlite_%' matches any case
    "CREATE VIEW adults AS SELECT name, age FROM people WHERE age >= 18;"
    "CREATE INDEX people_name ON people(name);" +
    [] {
      std::string cols;
      for (int i = 0; i < 70; ++i) cols += fmt::format("{}c{:02} INT", i ? ", " : "", i);
      return "CREATE TABLE wide (" + cols + ");";
    }();

std::vector<DatabaseObject> expected_schema() {
  std::vector<DatabaseColumn> wide;
  for (int i = 0; i < 50; ++i) wide.push_back({fmt::format("c{:02}", i), "INT", true, false});
  return {
      {"people",
       "table",
       std::nullopt,
       {{"id", "INTEGER", false, true},
        {"name", "TEXT", false, false},
        {"note", "", true, false},
        {"age", "INT", true, false}}},
      {"wide", "table", std::nullopt, wide},
      {"adults", "view", std::nullopt, {{"name", "TEXT", true, false}, {"age", "INT", true, false}}},
      {"people_name", "index", "people", {}},
  };
}

TEST(DatabasePreview, ListsTheSchemaAndLeavesTheFileAlone) {
  for (bool wal : {false, true}) {
    SCOPED_TRACE(wal ? "WAL journal" : "rollback journal");
    Project p;
    const std::string name = "data dir/my db#1?.sqlite";  // opened through a percent-encoded URI
    p.dir("data dir");
    make_db(p.path(name), kSchema, wal);
    const std::string before = sha256(p.path(name));
    const auto size = fs::file_size(p.path(name));

    auto r = handle_read_file(p.files(), name, 100, proto::ImageVariant::Thumbnail);
    ASSERT_TRUE(r.ok()) << error_of(r);
    const auto* db = std::get_if<proto::DatabasePreview>(&*r);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(*db, (proto::DatabasePreview{name, "sqlite", size, expected_schema(), false}));

    EXPECT_EQ(sha256(p.path(name)), before);
    for (const char* suffix : {"-wal", "-shm", "-journal"}) EXPECT_FALSE(fs::exists(p.path(name + suffix))) << suffix;
  }
}

TEST(DatabasePreview, KeepsFiftyObjects) {
  Project p;
  make_db(p.path("sixty.db"), tables(60));
  make_db(p.path("fifty.db"), tables(49) + "CREATE INDEX i ON t00(x); CREATE TABLE sqlitex (y);");
  auto sixty = read_database_schema(p.path("sixty.db"));
  ASSERT_TRUE(sixty);
  ASSERT_EQ(sixty->objects.size(), 50u);
  EXPECT_EQ(sixty->objects.front().name, "t00");
  EXPECT_EQ(sixty->objects.back().name, "t49");
  EXPECT_TRUE(sixty->has_more);
  auto fifty = read_database_schema(p.path("fifty.db"));
  ASSERT_TRUE(fifty);
  EXPECT_EQ(fifty->objects.size(), 50u);
  EXPECT_EQ(fifty->objects.back().name, "i");
  EXPECT_FALSE(fifty->has_more);
}

TEST(DatabasePreview, DamagedDatabaseFallsBackToTheOrdinaryRoute) {
  Project p;
  make_db(p.path("good.db"), tables(3));
  std::string bytes = qv::testing::read_file(p.path("good.db"));
  // Keep the 100-byte file header, destroy the schema page behind it.
  for (size_t i = 100; i < 4096 && i < bytes.size(); ++i) bytes[i] = static_cast<char>(0xA5 ^ i);
  p.file("broken.db", bytes);
  p.file("broken.data", bytes);
  for (const char* name : {"broken.db", "broken.data"}) {
    auto r = handle_read_file(p.files(), name, 1u << 20, proto::ImageVariant::Thumbnail);
    ASSERT_TRUE(r.ok()) << error_of(r);
    EXPECT_TRUE(std::holds_alternative<proto::BinaryPreview>(*r)) << name;
  }
}

TEST(DatabasePreview, UriEncodesEveryByteButTheSafeOnes) {
  struct Case {
    std::string path, uri;
  } cases[] = {
      {"/w/app.db", "file:/w/app.db?mode=ro&immutable=1"},
      {"/w/my db#1?.db", "file:/w/my%20db%231%3F.db?mode=ro&immutable=1"},
      {"/w/100%/a-b_c~d:e", "file:/w/100%25/a-b_c~d:e?mode=ro&immutable=1"},
      {"/w/caf\xC3\xA9\\x\xFF", "file:/w/caf%C3%A9%5Cx%FF?mode=ro&immutable=1"},  // raw bytes, "\" is a name
  };
  for (const auto& c : cases) EXPECT_EQ(build_sqlite_uri(c.path), c.uri) << c.path;
}

TEST(DatabasePreview, CancellationAndTheStepBudgetEndThePreviewSilently) {
  Project p;
  make_db(p.path("many.db"), tables(60));
  ASSERT_TRUE(read_database_schema(p.path("many.db")));
  EXPECT_FALSE(read_database_schema(p.path("many.db"), DatabaseProbeLimits{.step_budget = 100}));
  auto flag = std::make_shared<std::atomic<bool>>(true);
  ScopedCancelToken token(flag);
  EXPECT_FALSE(read_database_schema(p.path("many.db")));
}

// A 60-column table and a chain of views, each joining the one before with itself: a file of a
// few KiB whose last view SQLite expands into twice as much with every view of the chain.
std::string view_chain(int views) {
  std::string sql = "CREATE TABLE t (";
  for (int i = 0; i < 60; ++i) sql += fmt::format("{}c{} INTEGER", i ? ", " : "", i);
  sql += ");";
  for (int i = 1; i <= views; ++i) {
    const std::string before = i == 1 ? "t" : fmt::format("v{:02}", i - 1);
    sql += fmt::format("CREATE VIEW v{:02} AS SELECT a.*, b.c0 AS x{} FROM {} a JOIN {} b;", i, i, before, before);
  }
  return sql;
}

// The CPU this thread has used: the read runs on the calling thread, and a loaded machine
// stretches its wall-clock time many times over.
std::chrono::nanoseconds thread_cpu_time() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

TEST(DatabasePreview, ViewsTooCostlyToExpandAreListedWithoutTheirColumns) {
  const DatabaseProbeLimits limits;
  for (int views : {16, 40}) {
    SCOPED_TRACE(fmt::format("{} views", views));
    Project p;
    make_db(p.path("chain.db"), view_chain(views));
    EXPECT_LE(fs::file_size(p.path("chain.db")), 16384u);
    sqlite3_memory_highwater(1);  // from what the process holds now
    const auto start = thread_cpu_time();
    auto schema = read_database_schema(p.path("chain.db"));
    const auto took = thread_cpu_time() - start;
    const auto peak = static_cast<uint64_t>(sqlite3_memory_highwater(1));
    // Unbounded, this takes minutes of CPU and GiBs; bounded, about a second.
    EXPECT_LT(took, std::chrono::seconds(15));
    EXPECT_LE(peak, limits.memory_limit + (1u << 20));
    ASSERT_TRUE(schema);
    ASSERT_EQ(schema->objects.size(), static_cast<size_t>(views + 1));
    EXPECT_FALSE(schema->has_more);
    // The table and the first views keep their columns; the last ones are listed without.
    for (size_t i = 0; i <= 4; ++i) EXPECT_EQ(schema->objects[i].columns.size(), 50u) << schema->objects[i].name;
    EXPECT_EQ(schema->objects[4].columns.front(), (DatabaseColumn{"c0", "INTEGER", true, false}));
    for (int i = views - 2; i <= views; ++i) {
      EXPECT_EQ(schema->objects[i].name, fmt::format("v{:02}", i));
      EXPECT_EQ(schema->objects[i].kind, "view");
      EXPECT_TRUE(schema->objects[i].columns.empty()) << schema->objects[i].name;
    }
  }
  // What one preview may hold bounds the schema itself too.
  Project p;
  make_db(p.path("chain.db"), view_chain(3));
  EXPECT_TRUE(read_database_schema(p.path("chain.db")));
  EXPECT_FALSE(read_database_schema(p.path("chain.db"), DatabaseProbeLimits{.memory_limit = 16 << 10}));
}

// A connection that writes into a WAL and never checkpoints it, open until closed.
class WalWriter {
 public:
  explicit WalWriter(const fs::path& path, bool exclusive = false) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
    int off = -1;
    // Closing leaves the WAL as it is, as a writer that crashed does.
    EXPECT_EQ(sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, &off), SQLITE_OK);
    run(std::string(exclusive ? "PRAGMA locking_mode = EXCLUSIVE;" : "") +
        "PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;");
  }
  ~WalWriter() { close(); }
  void run(const std::string& sql) {
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << sql << ": " << (err ? err : "");
    sqlite3_free(err);
  }
  void close() {
    if (db_) {
      EXPECT_EQ(sqlite3_close(db_), SQLITE_OK);
    }
    db_ = nullptr;
  }

 private:
  sqlite3* db_ = nullptr;
};

const std::string kLateSchema =
    "CREATE TABLE late_in_wal (id INTEGER PRIMARY KEY, note TEXT NOT NULL);"
    "CREATE VIEW late_view AS SELECT note FROM late_in_wal;";

std::vector<DatabaseObject> early_and_late() {
  return {
      {"early", "table", std::nullopt, {{"a", "", true, false}}},
      {"late_in_wal", "table", std::nullopt, {{"id", "INTEGER", false, true}, {"note", "TEXT", false, false}}},
      {"late_view", "view", std::nullopt, {{"note", "TEXT", true, false}}},
  };
}

std::vector<std::string> entries_of(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// What a WAL holds beyond the database file is listed, with its writer still open, holding the
// database exclusively, or gone without a checkpoint; neither the database, its WAL nor the
// writer's shared memory changes, nothing is left beside them or in the temporary directory,
// and the writer goes on writing and checkpointing.
TEST(DatabasePreview, ListsWhatItsWalHoldsAndLeavesTheWriterAlone) {
  enum class Writer { Open, Exclusive, Gone };
  struct Case {
    const char* what;
    Writer writer;
    bool early_checkpointed;
  } cases[] = {
      {"a live writer, its first table checkpointed", Writer::Open, true},
      {"a writer holding the database exclusively", Writer::Exclusive, true},
      {"a WAL never checkpointed, its writer gone", Writer::Gone, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Project p;
    const std::string name = "dev app.db";
    WalWriter writer(p.path(name), c.writer == Writer::Exclusive);
    writer.run("CREATE TABLE early (a);");
    if (c.early_checkpointed) writer.run("PRAGMA wal_checkpoint(TRUNCATE);");
    writer.run(kLateSchema);
    if (c.writer == Writer::Gone) writer.close();
    ASSERT_GT(fs::file_size(p.path(name + "-wal")), 0u);
    const auto files_before = entries_of(p.root());
    std::map<std::string, std::string> before;
    for (const auto& f : files_before) before[f] = sha256(p.path(f));
    const fs::path tmp = p.outside("tmp");
    fs::create_directories(tmp);
    const char* tmpdir = std::getenv("TMPDIR");
    const std::string saved = tmpdir ? tmpdir : "";
    ::setenv("TMPDIR", tmp.c_str(), 1);

    auto r = handle_read_file(p.files(), name, 100, proto::ImageVariant::Thumbnail);
    tmpdir ? ::setenv("TMPDIR", saved.c_str(), 1) : ::unsetenv("TMPDIR");
    ASSERT_TRUE(r.ok()) << error_of(r);
    const auto* db = std::get_if<proto::DatabasePreview>(&*r);
    ASSERT_NE(db, nullptr) << "not answered as a database";
    EXPECT_EQ(db->objects, early_and_late());
    EXPECT_FALSE(db->has_more);
    EXPECT_EQ(db->size, fs::file_size(p.path(name)));

    EXPECT_EQ(entries_of(p.root()), files_before);
    for (const auto& [f, hash] : before) EXPECT_EQ(sha256(p.path(f)), hash) << f << " changed";
    EXPECT_TRUE(entries_of(tmp).empty()) << "copies left in the temporary directory";
    if (c.writer != Writer::Gone) {
      writer.run("INSERT INTO late_in_wal (note) VALUES ('x'); PRAGMA wal_checkpoint(TRUNCATE);");
      EXPECT_EQ(fs::file_size(p.path(name + "-wal")), 0u) << "the writer could not checkpoint";
    }
  }
}

// A WAL that can't be read whole gives no listing rather than one of the database file alone;
// a database without a WAL, or with an empty one, is listed from its file as before.
TEST(DatabasePreview, AWalThatCannotBeReadGivesNoListing) {
  Project p;
  {
    WalWriter writer(p.path("wal.db"));
    writer.run("CREATE TABLE early (a);" + kLateSchema);
  }
  const std::string wal = qv::testing::read_file(p.path("wal.db-wal"));
  const std::string main = qv::testing::read_file(p.path("wal.db"));
  make_db(p.path("plain.db"), "CREATE TABLE early (a);");
  const std::vector<DatabaseObject> early_only = {{"early", "table", std::nullopt, {{"a", "", true, false}}}};
  qv::testing::write_file(p.outside("real.db-wal"), wal);
  enum class Beside { Nothing, Empty, Wal, Link, Directory, Fifo };
  struct Case {
    const char* what;
    std::string db;  // the database file's bytes
    Beside beside;
    std::optional<std::vector<DatabaseObject>> listed;  // none: answered as binary
  } cases[] = {
      {"a rollback-journal database", qv::testing::read_file(p.path("plain.db")), Beside::Nothing, early_only},
      {"an empty WAL", qv::testing::read_file(p.path("plain.db")), Beside::Empty, early_only},
      {"a WAL", main, Beside::Wal, early_and_late()},
      {"a link to a WAL", main, Beside::Link, std::nullopt},
      {"a directory", main, Beside::Directory, std::nullopt},
      {"a FIFO", main, Beside::Fifo, std::nullopt},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.what);
    const std::string name = fmt::format("case{}.db", i);
    p.file(name, c.db);
    switch (c.beside) {
      case Beside::Nothing: break;
      case Beside::Empty: p.file(name + "-wal", ""); break;
      case Beside::Wal: p.file(name + "-wal", wal); break;
      case Beside::Link: p.link(name + "-wal", p.outside("real.db-wal").string()); break;
      case Beside::Directory: p.dir(name + "-wal"); break;
      case Beside::Fifo: p.fifo(name + "-wal"); break;
    }
    auto r = handle_read_file(p.files(), name, 100, proto::ImageVariant::Thumbnail);
    ASSERT_TRUE(r.ok()) << error_of(r);
    if (c.listed) {
      const auto* db = std::get_if<proto::DatabasePreview>(&*r);
      ASSERT_NE(db, nullptr) << "not answered as a database";
      EXPECT_EQ(db->objects, *c.listed);
    } else {
      EXPECT_TRUE(std::holds_alternative<proto::BinaryPreview>(*r)) << "answered with a listing";
    }
  }
  // The database and its WAL are copied within one limit.
  const uint64_t both = main.size() + wal.size();
  EXPECT_TRUE(read_database_schema(p.path("wal.db"), DatabaseProbeLimits{.copy_limit = both}));
  EXPECT_FALSE(read_database_schema(p.path("wal.db"), DatabaseProbeLimits{.copy_limit = both - 1}));
}

}  // namespace database_preview_test
}  // namespace qv::workspace
