#pragma once
// A real pseudo terminal as the launcher's console: the test types into the master side and
// reads what the launcher drew through a screen model, with deadlines on every wait.
#include <termios.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/pty.hpp"

namespace qv::launcher::testing {

class PtyConsole {
 public:
  explicit PtyConsole(std::uint16_t cols = 100, std::uint16_t rows = 30);
  ~PtyConsole();

  int slave() const { return slave_.get(); }
  void type(std::string_view bytes);
  // Hangs up the terminal: every read on the slave side fails from then on.
  void hang_up();

  // Everything written to the terminal so far, and the screen it shows now.
  std::string raw() const;
  std::vector<std::string> rows() const;
  std::string screen() const;
  bool alternate_screen() const;
  bool cursor_hidden() const;
  bool bracketed_paste() const;
  termios attributes() const;

  // Waits until the shown screen holds `needle`; false (with the screen in `why`) after `limit`.
  bool wait_screen(const std::string& needle, std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Waits until the raw output after byte `from` holds `needle`.
  bool wait_raw(const std::string& needle, std::size_t from = 0,
                std::chrono::milliseconds limit = std::chrono::seconds(20));

 private:
  struct Model;
  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit);

  platform::PtyMaster master_;
  platform::Fd slave_;
  platform::PtyWriter writer_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string raw_;
  std::unique_ptr<Model> model_;
  std::thread reader_;
};

bool same_termios(const termios& a, const termios& b);

}  // namespace qv::launcher::testing
