#pragma once
// Showing a pairing again: the pairing screen's QR image, and the `qr` command that prints the
// URI and QR code of a pairing saved earlier in a project.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "base/env.hpp"
#include "base/ui_language.hpp"
#include "link/pairing.hpp"
#include "platform/process.hpp"
#include "base/result.hpp"

namespace qv::app {

struct QrCommandArgs {
  std::optional<std::filesystem::path> project;  // current directory when absent
  std::string kind = "shell";
  bool png = false;
};

// The desktop's image opener, and the environment that says whether there is a display for it.
struct ImageOpener {
  std::string program = "xdg-open";
  const qv::Env* env = nullptr;  // the process environment when null
};

// True when DISPLAY or WAYLAND_DISPLAY is set and not empty. Over SSH or on a console there is
// none, and an opener would only print its own errors or start a text-mode browser.
bool has_display(const qv::Env& env);

// Writes the pairing's PNG under the project and says where it is on `err`; with a display, opens
// it with the opener (not waited for; see platform::spawn_detached). Failures are printed (an
// opener that is not installed only logged), never returned. Returns the opener it started.
std::optional<platform::ChildProcess> show_pairing_qr_png(const std::filesystem::path& project,
                                                          const link::PairingSession& session, qv::UiLanguage lang);
std::optional<platform::ChildProcess> show_pairing_qr_png(const std::filesystem::path& project,
                                                          const link::PairingSession& session, qv::UiLanguage lang,
                                                          std::ostream& err, const ImageOpener& opener);

// A terminal that reports no size (0 x 0, as serial consoles do, or a single side of 0) is taken
// as the usual 80 x 24: taken as wide enough, it got a drawing that wraps into one no camera reads.
inline constexpr int kUnknownTerminalCols = 80;
inline constexpr int kUnknownTerminalRows = 24;

// The terminal an output goes to; `rows` none when the drawing's height is not limited.
struct OutputTerminal {
  std::optional<int> cols;
  std::optional<int> rows;
};
// None when `fd` is no terminal.
std::optional<OutputTerminal> output_terminal(int fd);

// Lines `text` takes printed from the start of a line on a terminal of `cols` columns: each of
// its lines at least one (the last too, empty or not: the cursor stays there), wrapped at `cols`.
// A character beyond ASCII counts two columns, the most it takes.
int terminal_lines(std::string_view text, int cols);

// `quorvane qr --png`, with --kind and --project when they are not the defaults (`project` none:
// the current directory): the command that writes the pairing's image for `kind`.
std::string qr_png_command_line(std::string_view kind, const std::optional<std::filesystem::path>& project);

// Writes the pairing's QR code drawn for `terminal` (none: no terminal, drawn in full; see
// link::fit_qr_text), then a blank line. `kept_lines`: the lines the rest of the screen keeps in
// view with the drawing (the URL above it, the blank line and whatever follows below), so a
// drawing gets the rows left. Where no drawing fits, one line says the terminal is too narrow or
// too short and names `image_command` instead.
Result<void> write_pairing_qr_text(std::ostream& out, const link::PairingSession& session,
                                   std::optional<OutputTerminal> terminal, int kept_lines, qv::UiLanguage lang,
                                   std::string_view image_command);

Result<void> run_qr_command(const QrCommandArgs& args, qv::UiLanguage lang);
// `out_terminal`: the terminal `out` is, none when it is no terminal (the QR is drawn to fit a
// smaller one, with the URI still in view).
Result<void> run_qr_command(const QrCommandArgs& args, qv::UiLanguage lang, std::ostream& out, std::ostream& err,
                            uint64_t now_unix, std::optional<OutputTerminal> out_terminal = std::nullopt);

}  // namespace qv::app
