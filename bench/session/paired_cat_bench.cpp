// A paired `cat` of a text file, end to end: the real `quorvane` binary runs `sh -c 'read x;
// exec cat FILE'` as a tool session, pairs over the loopback relay with the scripted app (in this
// process), and the app opens every frame and acknowledges every patch until process_exit. Its
// standard input is a terminal of its own, as a launch needs (nothing is typed there); its
// output goes to /dev/null, so only the mirroring is measured.
//
// What is counted: the CPU time (user + system, all threads) of the quorvane process alone, read
// from /proc/<pid>/stat from the moment the app types the line that starts `cat` until the
// process has exited (read while it is still unreaped). Not counted: its children (sh, cat), the
// relay and the app. cpu_s_per_gb is that time per GiB of the file; bytes_per_second reads as
// file bytes per quorvane CPU second.
//
// The app offers compression, as the app does: uncompressed, the session's send budget (2 MiB of
// frames a second) holds the child back and such a run takes minutes. Anchors, on the encodings
// of the messages the app got (message_bytes_per_byte of them per file byte), each compressed as
// one stream the way a sender does: deflate_only_cpu_s_per_gb, the session's own compressor,
// what the compression alone costs, which no sender of these bytes with it can go below; and
// zlib_deflate_cpu_s_per_gb, zlib's raw DEFLATE at level 6, the reference compressor.
// QV_BENCH_QUORVANE names another quorvane binary to measure (to compare two builds),
// QV_BENCH_CAT_MIB another file size in MiB.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "link/secure_session.hpp"
#include "protocol/compression.hpp"
#include "protocol/plain_msg.hpp"
#include "support/loopback_relay.hpp"
#include "support/scripted_app.hpp"
#include "support/terminal_input.hpp"

extern char** environ;

namespace qv::session {
namespace paired_cat_bench {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Lines of source-like text of varying length, the same every run.
std::string text_of(std::size_t bytes) {
  static const char* const kWords[] = {"static", "const",   "auto",   "return", "std::string", "if",
                                       "for",    "value",   "result", "buffer", "size_t",      "=",
                                       "{",      "}",       "(",      ");",     "//",          "the",
                                       "frame",  "session", "0",      "42",     "nullptr",     "while"};
  std::string out;
  out.reserve(bytes + 128);
  std::uint32_t x = 12345;
  while (out.size() < bytes) {
    x = x * 1103515245u + 12345u;
    const std::uint32_t words = 2 + (x >> 16) % 14;
    out.append((x >> 8) % 4 * 2, ' ');
    for (std::uint32_t i = 0; i < words; ++i) {
      x = x * 1103515245u + 12345u;
      if (i) out += ' ';
      out += kWords[(x >> 16) % (sizeof kWords / sizeof kWords[0])];
    }
    out += '\n';
  }
  out.resize(bytes);
  return out;
}

// utime + stime of the process itself (all its threads, not its children), in seconds; works on
// an exited process that is not reaped yet.
double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double process_cpu_seconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Fields from the state (3rd) on; utime and stime are the 14th and 15th.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// zlib at level 6 making one raw DEFLATE stream of each payload the session would compress, as
// a sender on zlib does (its state kept and reset between payloads).
class ZlibDeflate {
 public:
  ZlibDeflate() { ready_ = deflateInit2(&s_, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK; }
  ~ZlibDeflate() {
    if (ready_) deflateEnd(&s_);
  }
  ZlibDeflate(const ZlibDeflate&) = delete;
  ZlibDeflate& operator=(const ZlibDeflate&) = delete;
  // The stream's length; 0 for a payload under the threshold or a failure.
  std::size_t deflate(std::span<const std::uint8_t> payload) {
    if (!ready_ || payload.size() < proto::kCompressThreshold || deflateReset(&s_) != Z_OK) return 0;
    out_.resize(deflateBound(&s_, static_cast<uLong>(payload.size())));
    s_.next_in = const_cast<Bytef*>(payload.data());
    s_.avail_in = static_cast<uInt>(payload.size());
    s_.next_out = out_.data();
    s_.avail_out = static_cast<uInt>(out_.size());
    return ::deflate(&s_, Z_FINISH) == Z_STREAM_END ? s_.total_out : 0;
  }

 private:
  z_stream s_{};
  bool ready_ = false;
  std::vector<std::uint8_t> out_;
};

// The quorvane child, with the terminal `tty` as its standard input: its stderr is drained on a
// thread (the pairing URL is read from it).
class QuorvaneChild {
 public:
  QuorvaneChild(std::vector<std::string> args, const fs::path& config, const std::string& tty) {
    int err[2];
    if (pipe2(err, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, tty.c_str(), O_RDWR | O_NOCTTY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::vector<std::string> env_store;
    for (char** e = environ; *e; ++e) {
      std::string_view v(*e);
      if (v.rfind("XDG_CONFIG_HOME=", 0) != 0) env_store.emplace_back(v);
    }
    env_store.push_back("XDG_CONFIG_HOME=" + config.string());
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(err[1]);
    drain_ = std::thread([this, fd = err[0]] {
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        std::lock_guard lock(mu_);
        stderr_.append(buf, static_cast<std::size_t>(n));
      }
      ::close(fd);
      std::lock_guard lock(mu_);
      stderr_closed_ = true;
    });
  }
  ~QuorvaneChild() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (drain_.joinable()) drain_.join();
  }
  pid_t pid() const { return pid_; }
  std::string status() const {
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != pid_) {
      return "running";
    }
    return "ended code " + std::to_string(info.si_code) + " status " + std::to_string(info.si_status);
  }
  std::string err_text() {
    std::lock_guard lock(mu_);
    return stderr_;
  }
  // The line after "Pairing URL:", once printed; nothing after `limit`, or once stderr is closed
  // without it (the program ended).
  std::optional<std::string> pairing_uri(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      {
        std::lock_guard lock(mu_);
        const std::string mark = "Pairing URL:\n  ";
        auto at = stderr_.find(mark);
        if (at != std::string::npos) {
          auto eol = stderr_.find('\n', at + mark.size());
          if (eol != std::string::npos) return stderr_.substr(at + mark.size(), eol - at - mark.size());
        }
        if (stderr_closed_) return std::nullopt;
      }
      std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
  }
  // Waits (up to `limit`) for the exit, leaves the process unreaped, and returns its own CPU
  // seconds; then reaps it. A negative value when it did not exit in time.
  double cpu_at_exit(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      siginfo_t info{};
      if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_) {
        const double cpu = process_cpu_seconds(pid_);
        ::waitpid(pid_, nullptr, 0);
        reaped_ = true;
        return cpu;
      }
      std::this_thread::sleep_for(2ms);
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::mutex mu_;
  std::string stderr_;
  bool stderr_closed_ = false;
  std::thread drain_;
};

void BM_PairedCatText(benchmark::State& state) {
  const bool smoke = std::getenv("QV_BENCH_SMOKE") != nullptr;
  const char* mib = std::getenv("QV_BENCH_CAT_MIB");
  const std::size_t total = smoke ? (256u << 10) : (mib != nullptr ? std::strtoul(mib, nullptr, 10) : 20u) << 20;
  const char* other = std::getenv("QV_BENCH_QUORVANE");
  const fs::path quorvane = other != nullptr ? fs::path(other) : fs::path(QV_BINARY_DIR) / "quorvane";
  if (!fs::exists(quorvane)) {
    state.SkipWithError("the quorvane binary is not built");
    return;
  }
  const fs::path dir = fs::temp_directory_path() / ("qv-paired-cat-" + std::to_string(::getpid()));
  fs::create_directories(dir / "project");
  fs::create_directories(dir / "config");
  const fs::path file = dir / "text.txt";
  { std::ofstream(file, std::ios::binary) << text_of(total); }
  double cpu_total = 0;
  std::uint64_t bytes_total = 0;
  std::uint64_t frame_bytes = 0;
  std::uint64_t message_bytes = 0;  // the messages' encodings before compression
  double deflate_only = 0;          // CPU seconds the session's compressor takes for the same encodings
  double zlib_only = 0;             // and zlib's
  qv::ByteBuffer encoded;
  proto::PayloadCompressor anchor;
  ZlibDeflate zlib_anchor;
  for (auto _ : state) {
    link::testing::LoopbackRelay relay;
    auto input = qv::testing::TerminalInput::open();
    if (!input) {
      state.SkipWithError(("no terminal for quorvane's input: " + input.error().message()).c_str());
      break;
    }
    QuorvaneChild child(
        {quorvane.string(), "tool", "bench-cat", "--cmd", "/bin/sh", "--project", (dir / "project").string(), "--relay",
         relay.url(), "--", "-c", "read line; exec cat '" + file.string() + "'"},
        dir / "config", input->path());
    if (child.pid() <= 0) {
      state.SkipWithError("could not start quorvane");
      break;
    }
    auto uri_text = child.pairing_uri(30s);
    auto uri = uri_text ? link::testing::parse_pairing_uri(*uri_text) : std::nullopt;
    if (!uri) {
      state.SkipWithError(
          ("no pairing URL within 30 s; quorvane " + child.status() + "; stderr: " + child.err_text()).c_str());
      break;
    }
    link::testing::ScriptedApp app;
    std::optional<link::SecureSession> in, out;
    try {
      app.join(*uri);
      const link::SessionKeys keys = app.await_cli();
      in.emplace(link::new_secure_session(uri->room, keys));
      out.emplace(link::new_secure_session(uri->room, keys));
    } catch (const std::exception& e) {
      state.SkipWithError((std::string("pairing failed: ") + e.what()).c_str());
      break;
    }
    auto send = [&](proto::PlainMsg m) {
      auto f = link::encode_secure_frame(*out, proto::Direction::AppToCli, m);
      if (f) app.send(*f);
    };
    send(proto::HelloV2{{2},
                        {proto::ProtocolCapability::TerminalState, proto::ProtocolCapability::SnapshotRecovery,
                         proto::ProtocolCapability::Compression}});
    send(proto::ResumeV2{});
    // Reads frames until `done` holds for one; false on 30 s of silence or a frame it cannot open.
    std::string why;
    auto read_until = [&](auto done) {
      for (;;) {
        auto bytes = app.read_for(30s);
        if (!bytes) {
          why = "30 s without a frame";
          return false;
        }
        frame_bytes += bytes->size();
        auto outer = proto::decode_outer_frame(*bytes);
        if (!outer || !std::holds_alternative<proto::DataFrame>(*outer)) continue;
        auto m = link::open_secure_frame(*in, proto::Direction::CliToApp, *outer);
        if (!m.ok()) {
          why = "a frame the app cannot open: " + m.error().message();
          return false;
        }
        if (!*m) continue;
        encoded.clear();
        if (proto::encode_plain_msg_into(encoded, **m).ok()) {
          message_bytes += encoded.size();
          const double t0 = thread_cpu_seconds();
          benchmark::DoNotOptimize(anchor.deflate_stream(encoded));
          const double t1 = thread_cpu_seconds();
          benchmark::DoNotOptimize(zlib_anchor.deflate(encoded));
          deflate_only += t1 - t0;
          zlib_only += thread_cpu_seconds() - t1;
        }
        if (auto* patch = std::get_if<proto::TerminalPatchV2>(&**m)) {
          send(proto::RenderAckV2{patch->terminal_run_id, patch->base_snapshot_id, patch->to_state_seq});
        }
        if (done(**m)) return true;
      }
    };
    bool ok = true;
    try {
      ok = read_until([](const proto::PlainMsg& m) { return std::holds_alternative<proto::TerminalSnapshotV2>(m); });
      if (ok) {
        const double cpu_before = process_cpu_seconds(child.pid());
        frame_bytes = 0;
        message_bytes = 0;
        deflate_only = 0;
        zlib_only = 0;
        send(proto::InputEventV2{"bench", 1, {'\r'}});
        ok = read_until([](const proto::PlainMsg& m) { return std::holds_alternative<proto::ProcessExit>(m); });
        const double cpu_after = ok ? child.cpu_at_exit(30s) : -1;
        if (ok && cpu_after < 0) {
          why = "quorvane did not exit within 30 s of process_exit";
          ok = false;
        }
        cpu_total += cpu_after - cpu_before;
        bytes_total += total;
      }
    } catch (const std::exception& e) {
      state.SkipWithError((std::string("the app's link failed: ") + e.what()).c_str());
      break;
    }
    if (!ok) {
      state.SkipWithError(
          ("the paired cat did not finish (" + why + "); quorvane " + child.status() + "; stderr: " + child.err_text())
              .c_str());
      break;
    }
  }
  fs::remove_all(dir);
  if (cpu_total <= 0) return;
  state.SetIterationTime(cpu_total / static_cast<double>(state.iterations()));
  state.counters["bytes_per_second"] = benchmark::Counter(static_cast<double>(bytes_total) / cpu_total,
                                                          benchmark::Counter::kDefaults, benchmark::Counter::kIs1024);
  state.counters["cpu_s_per_gb"] = cpu_total / (static_cast<double>(bytes_total) / (1u << 30));
  state.counters["frame_bytes_per_byte"] = static_cast<double>(frame_bytes) / static_cast<double>(total);
  state.counters["message_bytes_per_byte"] = static_cast<double>(message_bytes) / static_cast<double>(total);
  state.counters["deflate_only_cpu_s_per_gb"] = deflate_only / (static_cast<double>(total) / (1u << 30));
  state.counters["zlib_deflate_cpu_s_per_gb"] = zlib_only / (static_cast<double>(total) / (1u << 30));
}
BENCHMARK(BM_PairedCatText)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace paired_cat_bench
}  // namespace qv::session
