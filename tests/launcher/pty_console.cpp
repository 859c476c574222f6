/*
 * Runs a pseudo terminal for tests and keeps a live picture of what was written to it. A
 * background thread reads the master side, appends the bytes to raw_ and feeds them through the
 * parser into the screen model, then wakes waiters. mu_ guards both raw_ and the model, so each
 * accessor takes it and returns a copy or a flag. The wait functions poll those accessors until a
 * deadline.
 */
#include "pty_console.hpp"

#include <cstring>
#include <stdexcept>

#include "screen/parser.hpp"
#include "screen/screen.hpp"

namespace qv::launcher::testing {

// Passes each parser callback on to the screen. The constructor takes rows before columns, the
// reverse of PtyConsole.
struct PtyConsole::Model : screen::ParserSink {
  Model(std::uint16_t rows, std::uint16_t cols) : screen(rows, cols) {}
  void print(char32_t c) override { screen.print_char(c); }
  void print_ascii(std::string_view run) override { screen.print_ascii(run); }
  void execute(uint8_t byte) override { screen.execute_control(byte); }
  void csi_dispatch(const screen::CsiParams& p, std::string_view i, char f) override { screen.csi_dispatch(p, i, f); }
  void esc_dispatch(std::string_view i, char f) override { screen.esc_dispatch(i, f); }
  void osc_dispatch(const screen::OscParams& p) override { screen.osc_dispatch(p); }
  screen::Screen screen;
  screen::Parser parser;
};

PtyConsole::PtyConsole(std::uint16_t cols, std::uint16_t rows) : model_(std::make_unique<Model>(rows, cols)) {
  auto pty = platform::open_pty({cols, rows});
  if (!pty) throw std::runtime_error("open_pty: " + pty.error().message());
  master_ = std::move(pty->master);
  slave_ = std::move(pty->slave);
  auto writer = master_.take_writer();
  auto reader = master_.take_reader();
  if (!writer || !reader) throw std::runtime_error("pty master halves");
  writer_ = std::move(*writer);
  // Started last, once everything the thread uses is in place. The read blocks outside the lock,
  // so accessors are not held up while the terminal is quiet; the loop ends on a read error or on
  // zero bytes.
  reader_ = std::thread([this, r = std::move(*reader)]() mutable {
    std::vector<std::uint8_t> buf(4096);
    for (;;) {
      auto n = r.read(buf);
      if (!n || *n == 0) return;
      std::lock_guard lock(mu_);
      raw_.append(reinterpret_cast<const char*>(buf.data()), *n);
      model_->parser.feed(std::span<const std::uint8_t>(buf.data(), *n), *model_);
      cv_.notify_all();
    }
  });
}

PtyConsole::~PtyConsole() {
  // Hanging up must come before the join, because the thread leaves its loop only when a read
  // fails or returns nothing. The join in turn keeps mu_, raw_ and model_ alive for as long as the
  // thread uses them.
  hang_up();
  if (reader_.joinable()) reader_.join();
}

void PtyConsole::type(std::string_view bytes) { (void)writer_.write_all(bytes); }

void PtyConsole::hang_up() {
  master_.close();
  writer_ = platform::PtyWriter();
}

std::string PtyConsole::raw() const {
  std::lock_guard lock(mu_);
  return raw_;
}

std::vector<std::string> PtyConsole::rows() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  const auto& grid = model_->screen.active();
  for (std::uint16_t r = 0; r < grid.rows(); ++r) {
    std::string line;
    for (const auto& cell : grid.line(r).cells) {
      // A continuation cell belongs to the wide character before it; a space here would split text
      // such as "中文" and break searches. Cells without text do become spaces, which keeps the
      // columns apart.
      if (cell.is_continuation()) continue;
      line += cell.has_text() ? std::string(cell.text()) : std::string(" ");
    }
    out.push_back(std::move(line));
  }
  return out;
}

std::string PtyConsole::screen() const {
  std::string out;
  for (const auto& r : rows()) out += r + "\n";
  return out;
}

bool PtyConsole::alternate_screen() const {
  std::lock_guard lock(mu_);
  return model_->screen.mode(screen::kAlternateScreen);
}

bool PtyConsole::cursor_hidden() const {
  std::lock_guard lock(mu_);
  return model_->screen.mode(screen::kHideCursor);
}

bool PtyConsole::bracketed_paste() const {
  std::lock_guard lock(mu_);
  return model_->screen.mode(screen::kBracketedPaste);
}

termios PtyConsole::attributes() const {
  termios t{};
  ::tcgetattr(slave_.get(), &t);
  return t;
}

bool PtyConsole::wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Called without the lock, since the predicates lock mu_ themselves and the mutex is not
    // recursive.
    if (done()) return true;
    std::unique_lock lock(mu_);
    // A notification can arrive between the check and this wait and be missed, so each wait is cut
    // to 50 ms at most before checking again. After the deadline the condition gets one last
    // check.
    if (cv_.wait_until(lock, std::min(end, std::chrono::steady_clock::now() + std::chrono::milliseconds(50))) ==
            std::cv_status::timeout &&
        std::chrono::steady_clock::now() >= end) {
      lock.unlock();
      return done();
    }
  }
}

bool PtyConsole::wait_screen(const std::string& needle, std::chrono::milliseconds limit) {
  // Rows are joined with newlines, so text that wraps onto the next row does not match as one
  // piece.
  return wait_until([&] { return screen().find(needle) != std::string::npos; }, limit);
}

bool PtyConsole::wait_raw(const std::string& needle, std::size_t from, std::chrono::milliseconds limit) {
  return wait_until(
      [&] {
        const std::string r = raw();
        return r.size() > from && r.find(needle, from) != std::string::npos;
      },
      limit);
}

// Compares the four flag words and the control characters; line speeds are not part of the
// comparison.
bool same_termios(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
         std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

}  // namespace qv::launcher::testing
