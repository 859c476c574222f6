/*
 * Appends lines to a live log and, once its byte count reaches the limit, renames it aside, opens
 * a fresh one and hands the renamed file to a worker that compresses it and prunes old ones. Each
 * LogFile guards its descriptor and count with its own mutex, so writers on several threads take
 * turns. The process-wide log is one LogFile, installed once under a lock and then reached through
 * an atomic pointer. Rotation and pruning work relative to an opened directory descriptor, while
 * the worker gets copies of its paths and options because it may outlive the call that started it.
 */
#include "base/log.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "base/saturating.hpp"
#include "base/text.hpp"
#include "base/state_dir.hpp"
#include "base/utf8.hpp"

namespace qv {

namespace fs = std::filesystem;

namespace {

// Read afresh at each check, so it is not fixed when the log opens. A malformed value falls back
// to the default; 0 is accepted and makes every line rotate first.
uint64_t max_bytes(const Env& env) { return read_env_u64(env, "QUORVANE_LOG_MAX_BYTES").value_or(kDefaultLogMaxBytes); }

constexpr const char* kLiveName = "cli.log";

// Opening for appending never follows a symbolic link (a cloned project could plant one named
// cli.log pointing anywhere the user can write) and never blocks (a FIFO in its place would);
// only a regular file is kept. The log names projects, programs and relays: owner-only, also
// when an earlier run left it readable to others.
Result<int> open_append_at(const StateDir& dir) {
  auto fd = open_regular_file_at(dir, kLiveName, O_WRONLY | O_APPEND | O_CREAT, 0600);
  if (fd) (void)::fchmod(*fd, 0600);
  return fd;
}

// A dangling link counts as existing, since the entry itself is examined and not its target.
bool exists_no_follow(int dir_fd, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// The suffix is added, not swapped: "cli-5.log" becomes "cli-5.log.gz", a name the listing below
// still recognises.
fs::path archive_path_of(const fs::path& rotated) { return fs::path(rotated.string() + ".gz"); }

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The mutex guards installing g_global_log, which owns the log; g_global_ptr is the same address
// published for readers that take no lock.
std::mutex g_global_mu;
std::unique_ptr<LogFile> g_global_log;
std::atomic<LogFile*> g_global_ptr{nullptr};

}  // namespace

std::string format_log_timestamp(std::chrono::system_clock::time_point now) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return secs < 0 ? std::string("0") : std::to_string(secs);
}

std::string format_log_timestamp() { return format_log_timestamp(std::chrono::system_clock::now()); }

bool is_debug_logging_enabled(const Env& env) {
  auto v = env.get("QUORVANE_DEBUG");
  if (!v || !qv::is_valid_utf8(*v)) return false;
  const std::string s = to_lower_ascii(trim_ascii_space(*v));
  return s == "1" || s == "on" || s == "yes" || s == "true";
}

std::optional<uint64_t> read_env_u64(const Env& env, std::string_view name) {
  auto v = env.get(name);
  if (!v || !qv::is_valid_utf8(*v)) return std::nullopt;
  std::string_view s = trim_ascii_space(*v);
  // Only one sign is dropped: "++5" fails at the second "+", and a lone "+" ends up empty and
  // gives nothing.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so out * 10 + d cannot wrap. With out = 1844674407370955161, a
    // last digit 5 still fits (exactly 2^64-1), while 6 lowers the bound to 1844674407370955160
    // and is refused.
    if (out > (UINT64_MAX - d) / 10) return std::nullopt;
    out = out * 10 + d;
  }
  return out;
}

uint64_t log_retain_seconds(const Env& env) {
  // 7 days gives 604800 seconds. 0 days is valid too and leaves no retention, so any rotated file
  // with a positive age is expired.
  auto days = read_env_u64(env, "QUORVANE_LOG_RETAIN_DAYS");
  // Saturates: a huge day count means "keep", never a wrapped-around tiny retention.
  return days ? qv::sat_mul(*days, 86400) : kDefaultLogRetainSeconds;
}

std::chrono::system_clock::time_point LogOptions::now() const {
  return clock ? clock() : std::chrono::system_clock::now();
}

void LogOptions::run_worker(std::function<void()> work) const {
  if (spawn) {
    spawn(std::move(work));
    return;
  }
  try {
    // Detached, so nobody joins it: the work has to own whatever it uses.
    std::thread(std::move(work)).detach();
  } catch (const std::system_error&) {
    // No thread: the rotated file stays uncompressed and this rotation prunes nothing.
  }
}

std::string format_log_line(std::string_view stamp, std::string_view level, std::string_view message) {
  std::string line;
  // 14 is the fixed text: "[" is 1, "] " is 2 and " quorvane: " is 11.
  line.reserve(stamp.size() + level.size() + message.size() + 14);
  line += '[';
  line += stamp;
  line += "] ";
  line += level;
  line += " quorvane: ";
  line += message;
  return line;
}

// ---- LogFile ----

LogFile::LogFile(fs::path path, StateDir dir, int fd, uint64_t written, LogOptions options)
    : path_(std::move(path)), dir_(std::move(dir)), options_(std::move(options)), fd_(fd), written_(written) {}

LogFile::~LogFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::unique_ptr<LogFile>> LogFile::try_open(const fs::path& project_dir, LogOptions options) {
  fs::path path = project_dir / ".quorvane" / kLiveName;
  auto failed = [&](Error e) {
    return fail(std::move(e).context(fmt::format("failed to open log {}", path.string())));
  };
  std::optional<Error> self_ignore_problem;
  auto dir = open_project_state_dir(project_dir, &self_ignore_problem);
  if (!dir) return failed(std::move(dir).error());
  struct stat st {};
  // Only a regular file is rotated. A link or FIFO under this name is left in place for
  // open_append_at to refuse. The rotation's result is ignored: if the rename fails, the oversized
  // file is simply appended to.
  if (::fstatat(dir->fd(), kLiveName, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
      static_cast<uint64_t>(st.st_size) >= max_bytes(*options.env)) {
    rotate_log_file(path, options);
  }
  auto fd = open_append_at(*dir);
  if (!fd) return failed(std::move(fd).error());
  uint64_t written = 0;
  if (::fstat(*fd, &st) == 0) written = static_cast<uint64_t>(st.st_size);
  // This empties path, which the failed lambda holds by reference, so failed must not be called
  // from here on.
  auto log = std::unique_ptr<LogFile>(new LogFile(std::move(path), std::move(*dir), *fd, written, std::move(options)));
  // Held back until now because the log it belongs in had to be opened first; the message and its
  // causes are joined into one line.
  if (self_ignore_problem) {
    std::string line = self_ignore_problem->message();
    for (const auto& cause : self_ignore_problem->causes()) line += ": " + cause;
    log->write("WARN", line);
  }
  return log;
}

std::unique_ptr<LogFile> LogFile::open(const fs::path& project_dir, LogOptions options) {
  auto log = try_open(project_dir, std::move(options));
  return log ? std::move(*log) : nullptr;
}

uint64_t LogFile::written() const {
  std::lock_guard lock(mu_);
  return written_;
}

void LogFile::write(std::string_view level, std::string_view message) {
  write_line(format_log_line(format_log_timestamp(options_.now()), level, message));
}

void LogFile::write_line(std::string_view line) {
  // Line and newline go into one buffer so that they normally reach the file in a single append,
  // and the copying is done before the lock is taken.
  std::string buf;
  buf.reserve(line.size() + 1);
  buf += line;
  buf += '\n';
  std::lock_guard lock(mu_);
  // Checked before the line is added, so a file can pass the limit by its last line: with a limit
  // of 100, a count of 99 and 50 more bytes it ends at 149, and the next call rotates.
  if (written_ >= max_bytes(*options_.env)) {
    rotate_log_file(path_, options_);
    // The rename leaves fd_ on the renamed file, so a new one is opened here and the old is closed
    // only once that worked. If the rename failed, this reopens the same cli.log, and the zeroed
    // count puts the next attempt off by another full limit.
    if (auto fd = open_append_at(dir_)) {
      ::close(fd_);
      fd_ = *fd;
      written_ = 0;
    }
  }
  std::string_view rest = buf;
  while (!rest.empty()) {
    ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // logging never reports its own failures
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // Counts the whole line even when the write broke off, so the count is an estimate that leans
  // high.
  written_ = qv::sat_add(written_, buf.size());
}

// ---- Rotation ----

std::optional<fs::path> rotate_log_file(const fs::path& live, const LogOptions& options) {
  const fs::path dir = live.parent_path();
  if (dir.empty()) return std::nullopt;
  // Never creates the directory. The name checks and the rename below all use this one descriptor,
  // so they concern the same directory even if its path changes meanwhile.
  auto opened = StateDir::open_existing(dir);
  if (!opened || !*opened) return std::nullopt;
  const StateDir& d = **opened;
  const std::string stamp = format_log_timestamp(options.now());
  // The ".gz" name matters as well: the plain file is gone once compressed, and reusing its name
  // would make the worker truncate the earlier archive.
  auto taken = [&](const std::string& name) {
    return exists_no_follow(d.fd(), name) || exists_no_follow(d.fd(), name + ".gz");
  };
  std::string chosen = fmt::format("cli-{}.log", stamp);
  if (taken(chosen)) {
    // Needed when two rotations share a second: with "cli-100.log" or its archive present, the
    // next file is "cli-100-1.log".
    for (int n = 1; n <= 99; ++n) {
      std::string candidate = fmt::format("cli-{}-{}.log", stamp, n);
      if (!taken(candidate)) {
        chosen = candidate;
        break;
      }
    }
  }
  if (::renameat(d.fd(), live.filename().c_str(), d.fd(), chosen.c_str()) != 0) return std::nullopt;
  fs::path rotated = dir / chosen;
  // Captured by copy, as this function may return before the worker runs. options.env is copied
  // only as a pointer, so that Env must outlive the worker.
  options.run_worker([rotated, dir, options] { log_rotation_worker(rotated, dir, options); });
  return rotated;
}

bool gzip_file(const fs::path& source, const fs::path& archive) {
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return false;
  int out = ::open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (out < 0) {
    ::close(in);
    return false;
  }
  (void)::fchmod(out, 0600);  // an archive of that name left by an earlier run keeps its mode
  z_stream zs{};
  // Window bits of 15 plus 16 make zlib write a gzip wrapper instead of its own.
  bool ok = deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  // Kept apart from ok so that deflateEnd still runs when a later step fails.
  bool inited = ok;
  gz_header header{};
  header.os = 255;  // "unknown": the archive does not depend on the system that wrote it
  if (ok) ok = deflateSetHeader(&zs, &header) == Z_OK;

  std::array<unsigned char, 8192> inbuf{};
  std::array<unsigned char, 16384> outbuf{};
  // Repeats while the output buffer comes back full, since deflate may then hold more. A failed
  // write is returned as Z_ERRNO; Z_BUF_ERROR only means there was nothing left to do, and the
  // caller does not treat it as a failure.
  auto drain = [&](int flush) -> int {
    int rc;
    do {
      zs.next_out = outbuf.data();
      zs.avail_out = static_cast<uInt>(outbuf.size());
      rc = deflate(&zs, flush);
      if (rc == Z_STREAM_ERROR) return rc;
      size_t have = outbuf.size() - zs.avail_out;
      const unsigned char* p = outbuf.data();
      while (have > 0) {
        ssize_t n = ::write(out, p, have);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return Z_ERRNO;
        p += n;
        have -= static_cast<size_t>(n);
      }
    } while (zs.avail_out == 0);
    return rc;
  };
  while (ok) {
    ssize_t n = ::read(in, inbuf.data(), inbuf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    zs.next_in = inbuf.data();
    zs.avail_in = static_cast<uInt>(n);
    // A read of 0 bytes is the end of the file and finishes the stream, so an empty source still
    // yields a complete archive.
    int rc = drain(n == 0 ? Z_FINISH : Z_NO_FLUSH);
    if (rc == Z_STREAM_ERROR || rc == Z_ERRNO) ok = false;
    if (n == 0) {
      ok = ok && rc == Z_STREAM_END;
      break;
    }
  }
  if (inited) deflateEnd(&zs);
  ::close(in);
  // A delayed write error may first show up at close, so it also counts as failure; the archive is
  // then removed and the caller keeps the plain file.
  if (::close(out) != 0) ok = false;
  if (!ok) ::unlink(archive.c_str());
  return ok;
}

void log_rotation_worker(const fs::path& rotated, const fs::path& dir, const LogOptions& options) {
  if (gzip_file(rotated, archive_path_of(rotated))) ::unlink(rotated.c_str());
  // Pruning runs even when compression failed, and its clock is read after the compression.
  prune_rotated_logs(dir, options.now(), log_retain_seconds(*options.env));
}

namespace {

std::vector<RotatedLog> list_rotated_logs_in(const StateDir& dir) {
  std::vector<RotatedLog> out;
  // closedir closes the descriptor it was given, so it gets a duplicate. The duplicate shares its
  // read position with the original, hence the rewind before reading.
  int listing_fd = ::dup(dir.fd());
  DIR* listing = listing_fd >= 0 ? ::fdopendir(listing_fd) : nullptr;
  if (!listing) {
    if (listing_fd >= 0) ::close(listing_fd);
    return out;
  }
  ::rewinddir(listing);
  while (const dirent* entry = ::readdir(listing)) {
    std::string name = entry->d_name;
    if (!qv::is_valid_utf8(name)) continue;
    // The live "cli.log" lacks the "cli-" prefix, so it is never listed and never pruned.
    if (name.rfind("cli-", 0) != 0 || !(ends_with(name, ".log") || ends_with(name, ".log.gz"))) continue;
    struct stat st {};
    if (::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    int64_t ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    out.push_back({dir / name, ns});
  }
  ::closedir(listing);
  return out;
}

}  // namespace

std::vector<RotatedLog> list_rotated_logs(const fs::path& dir) {
  auto opened = StateDir::open_existing(dir);
  if (!opened || !*opened) return {};
  return list_rotated_logs_in(**opened);
}

void prune_rotated_logs(const fs::path& dir, std::chrono::system_clock::time_point now, uint64_t retain_seconds) {
  auto opened = StateDir::open_existing(dir);
  if (!opened || !*opened) return;
  const StateDir& d = **opened;
  const int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  auto entries = list_rotated_logs_in(d);
  // Newest first, so the index below is the file's rank; files with equal times keep their listing
  // order.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const RotatedLog& a, const RotatedLog& b) { return a.modified_ns > b.modified_ns; });
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    bool expired = false;
    // A file dated in the future is not expired, but it still takes up one of the ten places.
    if (e.modified_ns <= now_ns) {
      // Compare whole seconds first so no product can overflow, then the fraction.
      auto age = static_cast<uint64_t>(now_ns) - static_cast<uint64_t>(e.modified_ns);
      if (now_ns < 0 || e.modified_ns < 0) age = static_cast<uint64_t>(now_ns - e.modified_ns);
      uint64_t secs = age / 1000000000;
      uint64_t frac = age % 1000000000;
      // A file exactly as old as the retention stays: 604800 s is kept, one nanosecond more is
      // not.
      expired = secs > retain_seconds || (secs == retain_seconds && frac > 0);
    }
    if (i >= kMaxRotatedLogs || expired) ::unlinkat(d.fd(), e.path.filename().c_str(), 0);
  }
}

// ---- Process-wide log ----

Result<std::optional<fs::path>> init_log_file(const fs::path& project_dir) {
  using Opened = std::optional<fs::path>;
  if (g_global_ptr.load() != nullptr) return Opened();
  auto log = LogFile::try_open(project_dir);
  if (!log) return fail(std::move(log).error());
  // Taken only after the file is open, so the lock is not held during file work; that is why
  // g_global_log has to be checked again.
  std::lock_guard lock(g_global_mu);
  if (g_global_log) return Opened();  // another thread won; ours closes here
  g_global_log = std::move(*log);
  // Published last, so a thread that sees a non-null pointer sees a finished log.
  g_global_ptr.store(g_global_log.get());
  return Opened(g_global_log->path());
}

void write_log_line(std::string_view level, std::string_view message) {
  // The level is compared exactly and first, so a suppressed line costs no formatting.
  if (level == "DEBUG" && !is_debug_logging_enabled()) return;
  std::string line = format_log_line(format_log_timestamp(), level, message);
  LogFile* log = g_global_ptr.load();
  if (log == nullptr) return;
  log->write_line(line);
}

}  // namespace qv
