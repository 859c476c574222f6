#include "app/qr_command.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <iostream>
#include <thread>

#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "base/launch_target.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "link/qr.hpp"
#include "link/session_file.hpp"

extern char** environ;

namespace qv::app {

using namespace qv::link;

namespace fs = std::filesystem;

namespace {

std::string with_causes(const Error& e) {
  std::string s = e.message();
  for (const auto& c : e.causes()) s += ": " + c;
  return s;
}

}  // namespace

int spawn_detached(const std::string& program, const fs::path& path) {
  std::string file = path.string();
  char* argv[] = {const_cast<char*>(program.c_str()), file.data(), nullptr};
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ);
  if (rc != 0) return rc;
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return 0;
}

void show_pairing_qr_png(const fs::path& project, const PairingSession& session, qv::UiLanguage lang) {
  show_pairing_qr_png(project, session, lang, std::cerr, "xdg-open");
}

void show_pairing_qr_png(const fs::path& project, const PairingSession& session, qv::UiLanguage lang,
                         std::ostream& err, const std::string& opener) {
  auto png = write_pairing_qr_png(project, session);
  if (!png) {
    err << "failed to write pairing QR PNG: " << qv::escape_controls(with_causes(png.error())) << "\n";
    err.flush();
    return;
  }
  err << "\n" << qv::pick(lang, "QR PNG", "二维码 PNG") << ":\n  " << qv::escape_controls(png->string()) << "\n";
  err.flush();
  int rc = spawn_detached(opener, *png);
  if (rc == 0) return;
  std::string message = fmt::format("failed to open pairing QR PNG {}: {}", png->string(), qv::describe_os_error(rc));
  // Many machines have no desktop opener; the path printed above is enough there.
  if (rc == ENOENT) {
    qv::write_log_line("WARN", message);
  } else {
    err << qv::escape_controls(message) << "\n";
    err.flush();
  }
}

Result<void> run_qr_command(const QrCommandArgs& args, qv::UiLanguage lang) {
  return run_qr_command(args, lang, std::cout, std::cerr, unix_now_secs());
}

Result<void> run_qr_command(const QrCommandArgs& args, qv::UiLanguage lang, std::ostream& out, std::ostream& err,
                            uint64_t now_unix) {
  if (auto k = qv::validate_session_kind(args.kind); !k) {
    return fail(Error(k.error()).context("invalid session kind `" + args.kind + "`"));
  }
  fs::path project;
  if (args.project) {
    project = *args.project;
  } else {
    std::error_code ec;
    project = fs::current_path(ec);
    if (ec) return fail(Error(qv::describe_os_error(ec.value())).context("failed to read current directory"));
  }
  auto loaded = load_pairing_session(pairing_session_path(project, args.kind));
  if (!loaded) return fail(loaded.error());
  if (!loaded->has_value()) {
    return fail(fmt::format("no pairing session for `{}` in {}; start one first, e.g. `quorvane {} --relay <url>`",
                            args.kind, project.string(), args.kind));
  }
  const StoredPairingSession& stored = **loaded;
  uint64_t age = now_unix > stored.created_at_unix ? now_unix - stored.created_at_unix : 0;
  if (age >= kPairingLifetimeSecs) {
    err << qv::pick(lang,
                     "warning: this pairing session has expired; the URL and QR are not shown. Start a new "
                     "`quorvane` session to generate a fresh one",
                     "警告：这个配对会话已过期，不再显示配对链接与二维码；重新启动一次 `quorvane` 会话即可生成新的")
        << "\n";
    err.flush();
    return {};
  }

  PairingSession session = to_pairing_session(stored);
  out << pairing_uri(session) << "\n";
  auto text = render_pairing_qr_text(session);
  if (!text) return fail(text.error());
  out << *text << "\n";
  if (args.png) {
    if (auto clear = refuse_tracked_pairing_files(project, session); !clear) return clear;
    auto png = write_pairing_qr_png(project, session, now_unix);
    if (!png) return fail(png.error());
    out << qv::pick(lang, "pairing QR PNG", "配对二维码 PNG") << ": " << qv::escape_controls(png->string()) << "\n";
  }
  out.flush();
  return {};
}

}  // namespace qv::app
