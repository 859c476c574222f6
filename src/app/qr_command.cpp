/*
 * Turns a saved or fresh pairing into something a phone can scan: a QR code drawn as text in the
 * terminal, or a PNG file handed to a desktop opener. run_qr_command loads the stored session,
 * refuses one past its lifetime, writes the image if asked, then prints the URI, the drawing and
 * the image's path. The drawing must share the screen with those lines, so terminal_lines counts
 * them first and write_pairing_qr_text gets the rows that remain. show_pairing_qr_png is a
 * separate path that reports its own failures instead of returning them.
 */
#include "app/qr_command.hpp"

#include <unistd.h>

#include <algorithm>
#include <iostream>

#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "base/launch_target.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "link/qr.hpp"
#include "link/session_file.hpp"
#include "platform/console.hpp"

namespace qv::app {

using namespace qv::link;

namespace fs = std::filesystem;

namespace {

// Flattens an error and its causes into one line in the order causes() yields them, so message "a"
// with causes "b" and "c" reads "a: b: c".
std::string with_causes(const Error& e) {
  std::string s = e.message();
  for (const auto& c : e.causes()) s += ": " + c;
  return s;
}

// One word for a POSIX shell: as it is when it needs no quoting, else in single quotes.
std::string shell_word(std::string_view text) {
  // Empty text counts as not plain: unquoted it would vanish from the command line, while the
  // quoted form '' keeps an empty argument in place.
  const bool plain = !text.empty() && text.find_first_not_of(
                                          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                          "0123456789_@%+=:,./-") == std::string_view::npos;
  if (plain) return std::string(text);
  std::string out = "'";
  // Nothing can be escaped inside single quotes, so a quote in the text closes the string, adds an
  // escaped quote and opens it again: it's becomes 'it'\''s'.
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The leading space is part of the result, so callers append it directly and an absent project
// leaves no gap.
std::string project_option(const std::optional<fs::path>& project) {
  return project ? " --project " + shell_word(project->string()) : std::string();
}

// The command that starts a pairing of `kind` (the qr command shows only what one saved): a
// built-in kind is its own subcommand, any other is a `tool` of that name.
std::string start_command_line(std::string_view kind, const std::optional<fs::path>& project) {
  // A kind "foo" outside kToolKinds gives `quorvane tool foo --cmd <command> --relay <url>`; the
  // angle-bracket parts are left for the user to fill in.
  const bool built_in =
      std::find(std::begin(qv::kToolKinds), std::end(qv::kToolKinds), kind) != std::end(qv::kToolKinds);
  std::string line =
      built_in ? fmt::format("quorvane {}", kind) : fmt::format("quorvane tool {} --cmd <command>", kind);
  return line + project_option(project) + " --relay <url>";
}

}  // namespace

// The two fallbacks differ for the caller: nullopt puts no limit on the drawing, while a terminal
// of unknown size still limits it to the assumed columns and rows.
std::optional<OutputTerminal> output_terminal(int fd) {
  if (!platform::is_terminal(fd)) return std::nullopt;
  // No size when either side reads 0.
  if (auto size = platform::terminal_size(fd)) return OutputTerminal{size->cols, size->rows};
  return OutputTerminal{kUnknownTerminalCols, kUnknownTerminalRows};
}

int terminal_lines(std::string_view text, int cols) {
  // Keeps the division below valid when a caller passes zero or a negative width.
  cols = std::max(cols, 1);
  int lines = 0;
  for (std::size_t at = 0;;) {
    // find gives npos on the last line, and min turns that into the text's end, which is also what
    // ends the loop.
    const std::size_t end = std::min(text.find('\n', at), text.size());
    int width = 0;
    for (std::size_t i = at; i < end; ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      // Counts per UTF-8 character, not per byte: the lead byte adds two columns and continuation
      // bytes (10xxxxxx) add none, so a three-byte Chinese character counts 2.
      if (c < 0x80) {
        ++width;
      } else if ((c & 0xC0) != 0x80) {
        width += 2;
      }
    }
    // Rounds up to whole rows: at 80 columns a width of 80 takes 1 row and 81 takes 2. An empty
    // line has width 0 and is raised to 1, so "abc\n" totals 2.
    lines += std::max(1, (width + cols - 1) / cols);
    if (end == text.size()) return lines;
    at = end + 1;
  }
}

std::string qr_png_command_line(std::string_view kind, const std::optional<fs::path>& project) {
  std::string line = "quorvane qr";
  // "shell" is the default kind in QrCommandArgs, so leaving it out names the same pairing.
  if (kind != "shell") line += fmt::format(" --kind {}", kind);
  return line + project_option(project) + " --png";
}

Result<void> write_pairing_qr_text(std::ostream& out, const PairingSession& session,
                                   std::optional<OutputTerminal> terminal, int kept_lines, qv::UiLanguage lang,
                                   std::string_view image_command) {
  // Encoding comes before any output, so a failure here leaves `out` untouched.
  auto qr = encode_qr(pairing_uri(session));
  if (!qr) return fail(qr.error());
  const std::optional<int> cols = terminal ? terminal->cols : std::nullopt;
  const std::optional<int> rows = terminal ? terminal->rows : std::nullopt;
  // With 24 rows and 4 kept lines the drawing may use 20. The result can be zero or negative when
  // the kept text alone fills the screen.
  const std::optional<int> free_lines = rows ? std::optional<int>(*rows - kept_lines) : std::nullopt;
  if (auto layout = fit_qr_text(qr->width, cols, free_lines)) {
    out << render_qr_text(*qr, *layout) << "\n";
    return {};
  }
  // The sizes quoted to the user come from this compact layout, so they are the least that would
  // have to be available, not what a roomier style takes.
  const QrTextLayout smallest{QrTextStyle::HalfBlocks, kQrMinTerminalQuietZone};
  const int needed_cols = qr_text_columns(qr->width, smallest);
  std::string line;
  // Width is tested first, so a terminal that is both too narrow and too short is reported as too
  // narrow.
  if (cols && *cols < needed_cols) {
    line = qv::pick(lang,
                    fmt::format("The terminal is too narrow to draw the QR code ({} columns; it needs {}). For an "
                                "image to scan, run: {}",
                                *cols, needed_cols, image_command),
                    fmt::format("终端太窄，无法绘制二维码（当前 {} 列，需要 {} 列）。如需可扫描的图片，请运行：{}",
                                *cols, needed_cols, image_command));
  } else {
    const int needed_rows = kept_lines + qr_text_lines(qr->width, smallest);
    line = qv::pick(lang,
                    fmt::format("The terminal is too short to draw the QR code under the URL ({} rows; it needs "
                                "{}). For an image to scan, run: {}",
                                rows.value_or(0), needed_rows, image_command),
                    fmt::format("终端太矮，无法在链接下方绘制二维码（当前 {} 行，需要 {} 行）。如需可扫描的图片，请"
                                "运行：{}",
                                rows.value_or(0), needed_rows, image_command));
  }
  // The command may carry a project path, so control characters are escaped before they reach the
  // terminal. The blank line keeps the spacing the same as after a drawing.
  out << qv::escape_controls(line) << "\n\n";
  return {};
}

bool has_display(const qv::Env& env) {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    if (auto value = env.get(name); value && !value->empty()) return true;
  }
  return false;
}

std::optional<platform::ChildProcess> show_pairing_qr_png(const fs::path& project, const PairingSession& session,
                                                          qv::UiLanguage lang) {
  return show_pairing_qr_png(project, session, lang, std::cerr, ImageOpener{});
}

std::optional<platform::ChildProcess> show_pairing_qr_png(const fs::path& project, const PairingSession& session,
                                                          qv::UiLanguage lang, std::ostream& err,
                                                          const ImageOpener& opener) {
  // Writing the file comes first and does not depend on a display: without one the user still gets
  // the path to open elsewhere.
  auto png = write_pairing_qr_png(project, session);
  if (!png) {
    err << "failed to write pairing QR PNG: " << qv::escape_controls(with_causes(png.error())) << "\n";
    err.flush();
    return std::nullopt;
  }
  err << "\n" << qv::pick(lang, "QR PNG", "二维码 PNG") << ":\n  " << qv::escape_controls(png->string()) << "\n";
  err.flush();
  // opener.env only decides whether a display exists; the opener itself is started with the
  // current process environment.
  if (!has_display(opener.env ? *opener.env : qv::Env::process())) {
    qv::write_log_line(
        "INFO",
        fmt::format("pairing QR PNG not opened with {}: neither DISPLAY nor WAYLAND_DISPLAY is set", opener.program));
    return std::nullopt;
  }
  auto started = platform::spawn_detached(
      platform::SpawnRequest{opener.program, {png->string()}, std::nullopt, platform::current_environment()});
  if (started) return *started;
  const int rc = started.error().os_error;
  std::string message = fmt::format("failed to open pairing QR PNG {}: cannot run {}: {}", png->string(),
                                    opener.program, qv::describe_os_error(rc));
  // Many machines have no desktop opener; the path printed above is enough there.
  if (started.error().not_found()) {
    qv::write_log_line("WARN", message);
  } else {
    err << qv::escape_controls(message) << "\n";
    err.flush();
  }
  return std::nullopt;
}

Result<void> run_qr_command(const QrCommandArgs& args, qv::UiLanguage lang) {
  return run_qr_command(args, lang, std::cout, std::cerr, unix_now_secs(), output_terminal(STDOUT_FILENO));
}

Result<void> run_qr_command(const QrCommandArgs& args, qv::UiLanguage lang, std::ostream& out, std::ostream& err,
                            uint64_t now_unix, std::optional<OutputTerminal> out_terminal) {
  // The kind is checked before it is used to build the session file's path.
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
  // Two separate outcomes: an error above means loading failed, while an empty optional means
  // nothing is saved for this kind, which gets a hint on how to start one.
  if (!loaded->has_value()) {
    return fail(fmt::format("no pairing session for `{}` in {}; start one first, e.g. `{}`", args.kind,
                            project.string(), start_command_line(args.kind, args.project)));
  }
  const StoredPairingSession& stored = **loaded;
  // The subtraction is unsigned, so a creation time ahead of the clock is treated as age 0;
  // created at 160 and read at 100 would otherwise wrap to a huge age and look expired.
  uint64_t age = now_unix > stored.created_at_unix ? now_unix - stored.created_at_unix : 0;
  // An age exactly equal to the lifetime already counts as expired. The command then warns on
  // `err`, prints nothing on `out` and still returns success.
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
  // The image is written first, so the line naming it is known when the drawing is fitted; what
  // is printed, and in which order, stays the same.
  std::optional<Result<fs::path>> png;
  // `png` has three states: empty when no image was asked for, an error, or the written path. A
  // refusal by the tracked-file check is stored as the error and nothing is written; it is
  // reported only after the URI and drawing are out.
  if (args.png) {
    auto clear = refuse_tracked_pairing_files(project, session);
    png = clear ? write_pairing_qr_png(project, session, now_unix) : Result<fs::path>(fail(std::move(clear).error()));
  }
  std::string png_line;
  if (png && *png) {
    png_line = std::string(qv::pick(lang, "pairing QR PNG", "配对二维码 PNG")) + ": " +
               qv::escape_controls((*png)->string()) + "\n";
  }
  const std::string uri = pairing_uri(session);
  out << uri << "\n";
  // In view with the drawing: the URI above it; the blank line, the image's line and the cursor's
  // line below it.
  const int cols = out_terminal && out_terminal->cols ? *out_terminal->cols : kUnknownTerminalCols;
  // A 100-character URI on 80 columns takes 2 lines. Without an image, "\n" adds 2 (blank line and
  // cursor line), so 4 are kept; an image line that fits the width makes it 5.
  const int kept = terminal_lines(uri, cols) + terminal_lines("\n" + png_line, cols);
  if (auto drawn =
          write_pairing_qr_text(out, session, out_terminal, kept, lang, qr_png_command_line(args.kind, args.project));
      !drawn) {
    return drawn;
  }
  // A failed image does not cost the user the code: the URI and the drawing, or its replacement
  // line, are already printed when the error is returned.
  if (png && !*png) return fail(std::move(*png).error());
  out << png_line;
  out.flush();
  return {};
}

}  // namespace qv::app
