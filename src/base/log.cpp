#include "base/log.hpp"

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

#include "base/saturating.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

namespace qv {

namespace fs = std::filesystem;

namespace {

uint64_t max_bytes(const Env& env) { return read_env_u64(env, "QUORVANE_LOG_MAX_BYTES").value_or(kDefaultLogMaxBytes); }

// Opening for appending never follows a symbolic link: a cloned project could plant one named
// cli.log pointing anywhere the user can write.
int open_append(const fs::path& p) { return ::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666); }

bool exists_no_follow(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

fs::path archive_path_of(const fs::path& rotated) { return fs::path(rotated.string() + ".gz"); }

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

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
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<uint64_t>(c - '0');
    if (out > (UINT64_MAX - d) / 10) return std::nullopt;
    out = out * 10 + d;
  }
  return out;
}

uint64_t log_retain_seconds(const Env& env) {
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
    std::thread(std::move(work)).detach();
  } catch (const std::system_error&) {
    // No thread: the rotated file stays uncompressed and this rotation prunes nothing.
  }
}

std::string format_log_line(std::string_view stamp, std::string_view level, std::string_view message) {
  std::string line;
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

LogFile::LogFile(fs::path path, int fd, uint64_t written, LogOptions options)
    : path_(std::move(path)), options_(std::move(options)), fd_(fd), written_(written) {}

LogFile::~LogFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::unique_ptr<LogFile> LogFile::open(const fs::path& project_dir, LogOptions options) {
  const fs::path dir = project_dir / ".quorvane";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return nullptr;
  fs::path path = dir / "cli.log";
  uint64_t size = 0;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) size = static_cast<uint64_t>(st.st_size);
  if (size >= max_bytes(*options.env)) rotate_log_file(path, options);
  int fd = open_append(path);
  if (fd < 0) return nullptr;
  uint64_t written = 0;
  if (::fstat(fd, &st) == 0) written = static_cast<uint64_t>(st.st_size);
  return std::unique_ptr<LogFile>(new LogFile(std::move(path), fd, written, std::move(options)));
}

uint64_t LogFile::written() const {
  std::lock_guard lock(mu_);
  return written_;
}

void LogFile::write(std::string_view level, std::string_view message) {
  write_line(format_log_line(format_log_timestamp(options_.now()), level, message));
}

void LogFile::write_line(std::string_view line) {
  std::string buf;
  buf.reserve(line.size() + 1);
  buf += line;
  buf += '\n';
  std::lock_guard lock(mu_);
  if (written_ >= max_bytes(*options_.env)) {
    rotate_log_file(path_, options_);
    int fd = open_append(path_);
    if (fd >= 0) {
      ::close(fd_);
      fd_ = fd;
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
  written_ = qv::sat_add(written_, buf.size());
}

// ---- Rotation ----

std::optional<fs::path> rotate_log_file(const fs::path& live, const LogOptions& options) {
  const fs::path dir = live.parent_path();
  if (dir.empty()) return std::nullopt;
  const std::string stamp = format_log_timestamp(options.now());
  auto taken = [](const fs::path& p) { return exists_no_follow(p) || exists_no_follow(archive_path_of(p)); };
  fs::path first = dir / fmt::format("cli-{}.log", stamp);
  fs::path chosen = first;
  if (taken(first)) {
    for (int n = 1; n <= 99; ++n) {
      fs::path candidate = dir / fmt::format("cli-{}-{}.log", stamp, n);
      if (!taken(candidate)) {
        chosen = candidate;
        break;
      }
    }
  }
  if (::rename(live.c_str(), chosen.c_str()) != 0) return std::nullopt;
  options.run_worker([chosen, dir, options] { log_rotation_worker(chosen, dir, options); });
  return chosen;
}

bool gzip_file(const fs::path& source, const fs::path& archive) {
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return false;
  int out = ::open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (out < 0) {
    ::close(in);
    return false;
  }
  z_stream zs{};
  bool ok = deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  bool inited = ok;
  gz_header header{};
  header.os = 255;  // "unknown": the archive does not depend on the system that wrote it
  if (ok) ok = deflateSetHeader(&zs, &header) == Z_OK;

  std::array<unsigned char, 8192> inbuf{};
  std::array<unsigned char, 16384> outbuf{};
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
    int rc = drain(n == 0 ? Z_FINISH : Z_NO_FLUSH);
    if (rc == Z_STREAM_ERROR || rc == Z_ERRNO) ok = false;
    if (n == 0) {
      ok = ok && rc == Z_STREAM_END;
      break;
    }
  }
  if (inited) deflateEnd(&zs);
  ::close(in);
  if (::close(out) != 0) ok = false;
  if (!ok) ::unlink(archive.c_str());
  return ok;
}

void log_rotation_worker(const fs::path& rotated, const fs::path& dir, const LogOptions& options) {
  if (gzip_file(rotated, archive_path_of(rotated))) ::unlink(rotated.c_str());
  prune_rotated_logs(dir, options.now(), log_retain_seconds(*options.env));
}

std::vector<RotatedLog> list_rotated_logs(const fs::path& dir) {
  std::vector<RotatedLog> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    std::string name = p.filename().string();
    if (!qv::is_valid_utf8(name)) continue;
    if (name.rfind("cli-", 0) != 0 || !(ends_with(name, ".log") || ends_with(name, ".log.gz"))) continue;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) continue;
    int64_t ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    out.push_back({p, ns});
  }
  return out;
}

void prune_rotated_logs(const fs::path& dir, std::chrono::system_clock::time_point now, uint64_t retain_seconds) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return;
  const int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  auto entries = list_rotated_logs(dir);
  std::stable_sort(entries.begin(), entries.end(),
                   [](const RotatedLog& a, const RotatedLog& b) { return a.modified_ns > b.modified_ns; });
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    bool expired = false;
    if (e.modified_ns <= now_ns) {
      // Compare whole seconds first so no product can overflow, then the fraction.
      auto age = static_cast<uint64_t>(now_ns) - static_cast<uint64_t>(e.modified_ns);
      if (now_ns < 0 || e.modified_ns < 0) age = static_cast<uint64_t>(now_ns - e.modified_ns);
      uint64_t secs = age / 1000000000;
      uint64_t frac = age % 1000000000;
      expired = secs > retain_seconds || (secs == retain_seconds && frac > 0);
    }
    if (i >= kMaxRotatedLogs || expired) ::unlink(e.path.c_str());
  }
}

// ---- Process-wide log ----

std::optional<fs::path> init_log_file(const fs::path& project_dir) {
  if (g_global_ptr.load() != nullptr) return std::nullopt;
  auto log = LogFile::open(project_dir);
  if (!log) return std::nullopt;
  std::lock_guard lock(g_global_mu);
  if (g_global_log) return std::nullopt;  // another thread won; ours closes here
  g_global_log = std::move(log);
  g_global_ptr.store(g_global_log.get());
  return g_global_log->path();
}

void write_log_line(std::string_view level, std::string_view message) {
  if (level == "DEBUG" && !is_debug_logging_enabled()) return;
  std::string line = format_log_line(format_log_timestamp(), level, message);
  LogFile* log = g_global_ptr.load();
  if (log == nullptr) return;
  log->write_line(line);
}

}  // namespace qv
