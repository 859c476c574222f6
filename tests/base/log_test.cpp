// The project log against real files: line format, switches, rotation into gzip archives and
// pruning. Tests drive LogFile with a fixed clock and run the rotation worker inline.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

#include "base/log.hpp"
#include "support/fs.hpp"
#include "support/no_file_override.hpp"

namespace qv {
namespace log_test {

namespace fs = std::filesystem;
using std::chrono::seconds;
using std::chrono::system_clock;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The tests' starting second, which shows up both in line prefixes and in archive names.
constexpr int64_t kNow = 1700000000;

// The options point at env and the clock captures this, so a Harness has to stay in place and
// outlive the logs opened with it. Raising now moves the clock of an open log. The worker runs
// inside spawn, so a rotation's archive is finished when the write that caused it returns.
struct Harness {
  Env env;
  int64_t now = kNow;
  LogOptions options() {
    LogOptions o;
    o.env = &env;
    o.clock = [this] { return system_clock::time_point(seconds(now)); };
    o.spawn = [](std::function<void()> work) { work(); };
    return o;
  }
};

// Unpacks exactly one gzip member; a broken stream, a truncated one or trailing bytes fail the
// calling test, though the text unpacked so far is still returned.
std::string gunzip(const std::string& data) {
  z_stream zs{};
  // Window bits of 15 plus 16 make zlib accept the gzip wrapper only, so a bare zlib stream would
  // be an error.
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  // zlib declares its input pointer without const but does not write through it.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[4096];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  EXPECT_EQ(rc, Z_STREAM_END) << "not a complete gzip stream";
  EXPECT_EQ(zs.avail_in, 0u) << "bytes after the gzip member";
  inflateEnd(&zs);
  return out;
}

// Sorted because directory iteration has no defined order, and callers compare the whole list.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Sets access and modification time alike, on a link itself rather than on its target. It returns
// void because ASSERT macros need that.
void set_mtime(const fs::path& p, int64_t secs) {
  timespec ts[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
}

TEST(Log, LineFormatAndTimestamp) {
  // The formatted line has no newline at its end, and one inside the message stays as it is.
  EXPECT_EQ(format_log_line("1700000000", "INFO", "two\nlines"), "[1700000000] INFO quorvane: two\nlines");
  EXPECT_EQ(format_log_timestamp(system_clock::time_point(seconds(42))), "42");
  // Times before the epoch are clamped to 0 rather than printed with a sign.
  EXPECT_EQ(format_log_timestamp(system_clock::time_point(seconds(-5))), "0");
}

TEST(Log, EnvironmentSwitches) {
  struct U64Case {
    const char* value;
    std::optional<uint64_t> want;
  };
  // Surrounding spaces and one leading plus are accepted. A suffix, a minus, a space between
  // digits, a stray byte or a number above UINT64_MAX gives no value at all, rather than a partial
  // or clamped one.
  const U64Case u64_cases[] = {
      {" 1024 ", 1024}, {"+1024", 1024}, {"0", 0},      {"18446744073709551615", UINT64_MAX},
      {"1k", {}},       {"-1", {}},      {"", {}},      {"99999999999999999999", {}},
      {"+", {}},        {"-", {}},       {"1 024", {}}, {"\xff", {}},
  };
  for (const auto& c : u64_cases) {
    EXPECT_EQ(read_env_u64(Env::fixed({{"X", c.value}}), "X"), c.want) << c.value;
  }
  EXPECT_EQ(read_env_u64(Env::fixed({}), "X"), std::nullopt);

  // Only these four words switch debugging on, compared after trimming white space and without
  // regard to case.
  for (const char* on : {"1", "on", "yes", "true", " TRUE ", "Yes", "\ton\n"}) {
    EXPECT_TRUE(is_debug_logging_enabled(Env::fixed({{"QUORVANE_DEBUG", on}}))) << on;
  }
  for (const char* off : {"0", "no", "off", "", "enabled", "y"}) {
    EXPECT_FALSE(is_debug_logging_enabled(Env::fixed({{"QUORVANE_DEBUG", off}}))) << off;
  }
  EXPECT_FALSE(is_debug_logging_enabled(Env::fixed({})));

  // The default is seven days, 7 * 86400 = 604800 seconds; a value that does not parse falls back
  // to it as well.
  EXPECT_EQ(log_retain_seconds(Env::fixed({})), 604800u);
  EXPECT_EQ(log_retain_seconds(Env::fixed({{"QUORVANE_LOG_RETAIN_DAYS", "2"}})), 172800u);
  EXPECT_EQ(log_retain_seconds(Env::fixed({{"QUORVANE_LOG_RETAIN_DAYS", "x"}})), 604800u);
  // A day count whose seconds do not fit in 64 bits must mean "very long", not wrap to a few seconds.
  EXPECT_EQ(log_retain_seconds(Env::fixed({{"QUORVANE_LOG_RETAIN_DAYS", "213503982334602"}})), UINT64_MAX);
}

TEST(Log, WritesLinesAndCountsBytes) {
  TempDir tmp;
  Harness h{Env::fixed({})};
  auto log = LogFile::open(tmp.path(), h.options());
  ASSERT_TRUE(log);
  EXPECT_EQ(log->path(), tmp / ".quorvane/cli.log");
  log->write("INFO", "hello");
  log->write("debug", "lower-case levels are not filtered here");
  EXPECT_EQ(
      read_file(log->path()),
      "[1700000000] INFO quorvane: hello\n[1700000000] debug quorvane: lower-case levels are not filtered here\n");
  // The count covers the whole line as stored, prefix and newline included.
  EXPECT_EQ(log->written(), read_file(log->path()).size());
  // Reopening starts the count at the file's length.
  log.reset();
  auto again = LogFile::open(tmp.path(), h.options());
  EXPECT_EQ(again->written(), read_file(tmp / ".quorvane/cli.log").size());
}

// The log names projects, programs and relays: the live file and its archives are owner-only,
// whatever the umask, and a live file an earlier run left readable to others is made so too.
TEST(Log, TheLogAndItsArchivesAreOwnerOnly) {
  // The umask belongs to the process, so the destructor puts it back even when an ASSERT leaves
  // the test early. Under 022 a file created with the usual 0666 would end up as 0644, which the
  // checks below would catch.
  struct Umask {
    mode_t old = ::umask(022);
    ~Umask() { ::umask(old); }
  } umask_022;
  for (bool left_open : {false, true}) {
    SCOPED_TRACE(left_open ? "a cli.log of mode 0644 left behind" : "a new cli.log");
    TempDir tmp;
    const fs::path dir = tmp / ".quorvane";
    if (left_open) {
      write_file(dir / "cli.log", "[1] INFO quorvane: from an earlier run\n");
      fs::permissions(dir / "cli.log", fs::perms(0644));
    }
    // The leftover line is 39 bytes, one below the limit, so the first write still goes into that
    // file. That write adds 65 bytes, and the second one then finds the limit passed and rotates.
    Harness h{Env::fixed({{"QUORVANE_LOG_MAX_BYTES", "40"}})};
    auto log = LogFile::open(tmp.path(), h.options());
    ASSERT_TRUE(log);
    EXPECT_EQ(testing::file_mode(dir / "cli.log"), 0600u);
    log->write("INFO", "a line long enough to pass the limit");
    log->write("INFO", "rotates the first");
    for (const auto& name : names_in(dir)) {
      // The ignore file holds nothing from the log, so the owner-only rule is not applied to it.
      if (name == ".gitignore") continue;
      EXPECT_EQ(testing::file_mode(dir / name), 0600u) << name;
    }
    // The ignore file, the live log and at least one archive; without this the loop could pass
    // having seen no archive.
    EXPECT_GE(names_in(dir).size(), 3u) << "no archive was made";
  }
}

TEST(Log, RotatesIntoGzipArchivesWithFixedHeader) {
  TempDir tmp;
  // The spaces around 30 check that the limit is trimmed like other numeric switches.
  Harness h{Env::fixed({{"QUORVANE_LOG_MAX_BYTES", " 30 "}})};
  auto log = LogFile::open(tmp.path(), h.options());
  ASSERT_TRUE(log);
  const fs::path dir = tmp / ".quorvane";
  // The length before a write decides, not the length it would lead to: 0 is below 30, so this
  // line goes in whole; the next writes find 61 and then 35 bytes and rotate.
  log->write("INFO", "first line that passes the limit");  // 61 bytes, no rotation before it
  log->write("WARN", "second");                            // rotates the first line out
  log->write("INFO", "third");                             // rotates again within the same second
  // The second archive of the same second gets the suffix -1, as the plain name is taken. It still
  // sorts first, because '-' comes before '.' in ASCII.
  EXPECT_EQ(names_in(dir),
            (std::vector<std::string>{".gitignore", "cli-1700000000-1.log.gz", "cli-1700000000.log.gz", "cli.log"}));
  const std::string archive = read_file(dir / "cli-1700000000.log.gz");
  // The explicit length keeps the zero bytes; built from the literal alone, the string would end
  // at the first of them, after three bytes.
  const std::string header("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  EXPECT_EQ(archive.substr(0, 10), header);
  EXPECT_EQ(gunzip(archive), "[1700000000] INFO quorvane: first line that passes the limit\n");
  EXPECT_EQ(gunzip(read_file(dir / "cli-1700000000-1.log.gz")), "[1700000000] WARN quorvane: second\n");
  EXPECT_EQ(read_file(dir / "cli.log"), "[1700000000] INFO quorvane: third\n");
}

TEST(Log, LimitZeroRotatesBeforeEveryLineAndOverSizeLogRotatesAtOpen) {
  TempDir tmp;
  const fs::path dir = tmp / ".quorvane";
  // Planted before the log is opened, so that opening has to deal with a file already over the
  // limit.
  write_file(dir / "cli.log", std::string(100, 'x'));
  Harness h{Env::fixed({{"QUORVANE_LOG_MAX_BYTES", "0"}})};
  auto log = LogFile::open(tmp.path(), h.options());
  ASSERT_TRUE(log);
  // Opening moved the 100 bytes into an archive and started an empty live file, before any line
  // was written.
  EXPECT_EQ(read_file(dir / "cli.log"), "");
  EXPECT_EQ(gunzip(read_file(dir / "cli-1700000000.log.gz")), std::string(100, 'x'));
  log->write("INFO", "a");  // rotates the empty live file
  // An empty log still becomes a complete gzip stream. Its name has -1 because the clock has not
  // moved since the rotation at open.
  EXPECT_EQ(gunzip(read_file(dir / "cli-1700000000-1.log.gz")), "");
  EXPECT_EQ(read_file(dir / "cli.log"), "[1700000000] INFO quorvane: a\n");
}

TEST(Log, ManyRotationsLeaveTenValidArchives) {
  TempDir tmp;
  // Each line is longer than 10 bytes, so every write after the first rotates: 15 writes make 14
  // archives, of which pruning leaves ten.
  Harness h{Env::fixed({{"QUORVANE_LOG_MAX_BYTES", "10"}})};
  auto log = LogFile::open(tmp.path(), h.options());
  ASSERT_TRUE(log);
  for (int i = 0; i < 15; ++i) {
    log->write("INFO", "line " + std::to_string(i));
    // A second per line gives each archive a name of its own; the last line, number 14, is written
    // at 1700000014.
    ++h.now;
  }
  const fs::path dir = tmp / ".quorvane";
  size_t archives = 0;
  for (const auto& name : names_in(dir)) {
    if (name == "cli.log" || name == ".gitignore") continue;
    // Another ending would mean a rotated file that was never compressed or a temporary file left
    // behind.
    ASSERT_EQ(name.substr(name.size() - 7), ".log.gz") << name;
    const std::string text = gunzip(read_file(dir / name));
    // Each archive holds whole lines, so its text starts with a timestamp prefix.
    EXPECT_EQ(text.rfind("[17000000", 0), 0u) << name;
    ++archives;
  }
  EXPECT_EQ(archives, 10u);
  EXPECT_EQ(read_file(dir / "cli.log"), "[1700000014] INFO quorvane: line 14\n");
}

TEST(Log, ArchiveNameCountsAsTaken) {
  TempDir tmp;
  const fs::path dir = tmp / ".quorvane";
  write_file(dir / "cli-1700000000.log.gz", "older archive");
  write_file(dir / "cli.log", "live");
  Harness h{Env::fixed({})};
  h.env = Env::fixed({});
  LogOptions o = h.options();
  o.spawn = [](std::function<void()>) {};  // leave the rotated file uncompressed
  auto rotated = rotate_log_file(dir / "cli.log", o);
  ASSERT_TRUE(rotated);
  // The plain .log name is free, but its .gz twin exists. Taking the name anyway would make the
  // later compression collide with the older archive, so the next suffix is used.
  EXPECT_EQ(rotated->filename(), "cli-1700000000-1.log");
  EXPECT_EQ(read_file(*rotated), "live");
  EXPECT_EQ(read_file(dir / "cli-1700000000.log.gz"), "older archive");
}

TEST(Log, PruningKeepsTenNewestWithinRetention) {
  TempDir tmp;
  const fs::path dir = tmp.path();
  const int64_t day = 86400;
  struct File {
    std::string name;
    int64_t mtime;
    bool kept;
  };
  // The files are a minute apart and the oldest is eleven minutes old, far inside the seven days
  // passed below, so only the limit of ten can remove one.
  std::vector<File> files;
  // Eleven young rotated files, newest first: the eleventh goes.
  for (int i = 0; i < 11; ++i)
    files.push_back({"cli-" + std::to_string(100 + i) + ".log.gz", kNow - 60 * (i + 1), i < 10});
  // These are well past the retention, so they survive only because their names do not match. The
  // live cli.log is among them: pruning must not take it, however old it is.
  std::vector<File> others = {
      {"cli-old.txt", kNow - 100 * day, true},  // not a rotated log name
      {"cli.log.1", kNow - 100 * day, true},
      {"debug-1.log", kNow - 100 * day, true},
      {"cli.log", kNow - 100 * day, true},
  };
  for (const auto& f : files) write_file(dir / f.name, "x");
  for (const auto& f : others) write_file(dir / f.name, "x");
  // Times are set after the writing, since a write would set them to the present again.
  for (const auto& f : files) set_mtime(dir / f.name, f.mtime);
  for (const auto& f : others) set_mtime(dir / f.name, f.mtime);
  prune_rotated_logs(dir, system_clock::time_point(seconds(kNow)), 604800);
  for (const auto& f : files) EXPECT_EQ(fs::exists(dir / f.name), f.kept) << f.name;
  for (const auto& f : others) EXPECT_TRUE(fs::exists(dir / f.name)) << f.name;
}

TEST(Log, PruningByAge) {
  TempDir tmp;
  const fs::path dir = tmp.path();
  struct Case {
    const char* name;
    int64_t age;  // seconds before now; negative is in the future
    bool kept;
  };
  // Four files are fewer than ten, so age alone decides here. With a retention of 7200 seconds, an
  // age of 7200 stays and 7201 goes.
  const Case cases[] = {
      {"cli-1.log", 3600, true},
      {"cli-2.log", 7200, true},  // exactly the retention: not expired
      {"cli-3.log.gz", 7201, false},
      {"cli-4.log", -86400, true},  // from the future, among the ten newest
  };
  for (const auto& c : cases) {
    write_file(dir / c.name, "x");
    set_mtime(dir / c.name, kNow - c.age);
  }
  prune_rotated_logs(dir, system_clock::time_point(seconds(kNow)), 7200);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(dir / c.name), c.kept) << c.name;

  // Retention 0 removes anything older than now; a huge retention removes nothing by age.
  prune_rotated_logs(dir, system_clock::time_point(seconds(kNow)), UINT64_MAX);
  EXPECT_TRUE(fs::exists(dir / "cli-1.log"));
  // With retention 0 the file aged 3600 seconds has expired, while the one dated a day ahead is
  // not older than now.
  prune_rotated_logs(dir, system_clock::time_point(seconds(kNow)), 0);
  EXPECT_FALSE(fs::exists(dir / "cli-1.log"));
  EXPECT_TRUE(fs::exists(dir / "cli-4.log"));
}

TEST(Log, HugeRetentionDaysKeepArchives) {
  // The worker reads the retention from the environment; a day count that overflows when
  // multiplied must not turn into deleting every archive.
  TempDir tmp;
  // Limit 0 makes the write below rotate, and it is rotation that starts the worker and its
  // pruning. The day count is the largest that parses, so only the multiplication can overflow.
  Harness h{Env::fixed({{"QUORVANE_LOG_MAX_BYTES", "0"}, {"QUORVANE_LOG_RETAIN_DAYS", "18446744073709551615"}})};
  const fs::path dir = tmp / ".quorvane";
  write_file(dir / "cli-5.log.gz", "old");
  // At 400 days the archive is far older than the default week, so falling back to the default
  // would delete it too.
  set_mtime(dir / "cli-5.log.gz", kNow - 400 * 86400);
  auto log = LogFile::open(tmp.path(), h.options());
  log->write("INFO", "x");
  EXPECT_TRUE(fs::exists(dir / "cli-5.log.gz"));
}

TEST(Log, DoesNotFollowPlantedLink) {
  TempDir tmp;
  write_file(tmp / "victim", "untouched");
  fs::create_directories(tmp / "project/.quorvane");
  fs::create_symlink(tmp / "victim", tmp / "project/.quorvane/cli.log");
  Harness h{Env::fixed({})};
  // The link sits at the live log's own name. Opening fails as a whole instead of writing to the
  // target, and the check after it shows that the target was not truncated either.
  EXPECT_EQ(LogFile::open(tmp / "project", h.options()), nullptr);
  EXPECT_EQ(read_file(tmp / "victim"), "untouched");
}

TEST(Log, OpensWhateverBecomesOfTheSelfIgnoreAndLogsWhy) {
  struct Case {
    std::string what;
    std::function<void(const fs::path& state)> plant;
    std::string gitignore_after;  // what .quorvane/.gitignore then holds (empty: a directory)
    std::string first_line;       // empty: the log starts with the caller's own line
  };
  const Case cases[] = {
      {"no .gitignore yet", [](const fs::path&) {}, "*\n", ""},
      {"the project ships a directory named .gitignore",
       [](const fs::path& state) { write_file(state / ".gitignore/keep", ""); }, "",
       "[1700000000] WARN quorvane: could not write {state}/.gitignore, which keeps .quorvane out of git: failed to "
       "move {state}/..gitignore.tmp into place at {state}/.gitignore: Is a directory (os error 21)"},
      {"a read-only .quorvane whose .gitignore says something else",
       [](const fs::path& state) {
         // Both files are made while the directory is still writable. Mode 0500 forbids new
         // entries but not writing to a file that exists, so the log opens while the temporary
         // file for .gitignore cannot be created.
         write_file(state / ".gitignore", "!keep-me\n");
         write_file(state / "cli.log", "");
         ASSERT_EQ(::chmod(state.c_str(), 0500), 0);
       },
       "!keep-me\n",
       "[1700000000] WARN quorvane: could not write {state}/.gitignore, which keeps .quorvane out of git: failed to "
       "create {state}/..gitignore.tmp: Permission denied (os error 13)"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const fs::path state = tmp / ".quorvane";
    fs::create_directories(state);
    c.plant(state);
    Harness h{Env::fixed({})};
    std::unique_ptr<LogFile> log;
    {
      // Root is not bound by mode bits, so the read-only case means something only without that
      // privilege. The block covers opening and writing, and ends before the results are read
      // back.
      testing::WithoutFileAccessOverride as_any_user;
      log = LogFile::open(tmp.path(), h.options());
      ASSERT_TRUE(log) << c.what;
      log->write("INFO", "pairing");
    }
    std::string expected = "[1700000000] INFO quorvane: pairing\n";
    if (!c.first_line.empty()) {
      // The temporary file's name carries the process id and a counter: compared without them.
      std::string line = c.first_line;
      // The placeholder is seven characters long and can occur several times in one message; each
      // turn replaces the first one left.
      for (size_t at; (at = line.find("{state}")) != std::string::npos;) line.replace(at, 7, state.string());
      expected = line + "\n" + expected;
    }
    std::string text = read_file(state / "cli.log");
    const std::string tmp_prefix = (state / "..gitignore.tmp").string();
    // The name runs up to the next space or colon, whichever message it is in; cutting it back to
    // the fixed prefix makes the text comparable.
    if (size_t at = text.find(tmp_prefix); at != std::string::npos) {
      const size_t end = text.find_first_of(" :", at);
      text.replace(at, end - at, tmp_prefix);
    }
    EXPECT_EQ(text, expected) << c.what;
    if (c.gitignore_after.empty()) {
      EXPECT_TRUE(fs::is_directory(state / ".gitignore")) << c.what;
    } else {
      EXPECT_EQ(read_file(state / ".gitignore"), c.gitignore_after) << c.what;
    }
  }
}

TEST(Log, ConcurrentLinesNeverInterleave) {
  TempDir tmp;
  Harness h{Env::fixed({})};
  auto log = LogFile::open(tmp.path(), h.options());
  std::vector<std::thread> threads;
  const std::string body(500, 'z');
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs; the log
    // and the body are shared by reference.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) log->write("INFO", std::to_string(t) + body);
    });
  }
  for (auto& th : threads) th.join();
  // Read only after every thread has been joined, so the file is complete.
  std::string all = read_file(log->path());
  size_t lines = 0;
  for (size_t pos = 0; pos < all.size();) {
    size_t nl = all.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    std::string line = all.substr(pos, nl - pos);
    // Thread numbers have one digit, so every line is 29 + 500 = 529 characters; a line torn by
    // another would have a different length.
    EXPECT_EQ(line.size(), std::string("[1700000000] INFO quorvane: 0").size() + body.size());
    ++lines;
    pos = nl + 1;
  }
  // Four threads with 200 lines each. All 800 have to be in the live file, so this also relies on
  // the default size limit not being reached by their 424000 bytes.
  EXPECT_EQ(lines, 800u);
}

// The process log opens once in a process: the case runs in a child of its own, so a repeat of
// it finds the log still to be opened.
TEST(Log, ProcessLogOpensOnceAndDropsEarlierLines) {
  TempDir tmp;
  // Returns the reason for a failure, or an empty string. The child reports through its exit code
  // and stderr, because assertion failures recorded there would not reach the parent process.
  auto run = [&]() -> std::string {
    write_log_line("INFO", "before the log is open");
    if (fs::exists(tmp / "first/.quorvane")) return "a line before the log opened made its folder";
    // Two layers: the outer one tells whether the call failed, the inner one whether this call
    // opened the log. A second call succeeds with nothing inside.
    auto opened = init_log_file(tmp / "first");
    if (!opened || !*opened) return "the first log did not open";
    const fs::path path = **opened;
    if (path != tmp / "first/.quorvane/cli.log") return "the log is at " + path.string();
    auto second = init_log_file(tmp / "second");
    if (!second || *second) return "a second log opened";
    ::unsetenv("QUORVANE_DEBUG");
    write_log_line("DEBUG", "hidden");
    ::setenv("QUORVANE_DEBUG", " Yes ", 1);
    // The variable changes between writes, so the switch has to be read for each line and not once
    // at opening.
    write_log_line("DEBUG", "shown");
    ::unsetenv("QUORVANE_DEBUG");
    write_log_line("WARN", "still first");
    const std::string text = read_file(path);
    if (text.find("before") != std::string::npos) return "the line from before the log is in it";
    if (text.find("hidden") != std::string::npos) return "a debug line without QUORVANE_DEBUG is in it";
    if (text.find("] DEBUG quorvane: shown\n") == std::string::npos) return "the debug line is missing: " + text;
    if (text.find("] WARN quorvane: still first\n") == std::string::npos) return "the last line is missing: " + text;
    if (fs::exists(tmp / "second/.quorvane/cli.log")) return "the second log was made";
    return "";
  };
  // The child prints its reason to stderr, which is unbuffered, so the text survives std::_Exit,
  // which skips exit handlers and static destructors. The pattern accepts only empty output, so on
  // failure the reason appears in the report.
  EXPECT_EXIT(
      {
        const std::string why = run();
        std::fputs(why.c_str(), stderr);
        std::_Exit(why.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "^$");
}

}  // namespace log_test
}  // namespace qv
