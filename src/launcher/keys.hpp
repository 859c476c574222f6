#pragma once
// Terminal input as key events: the bytes a terminal sends in raw mode (control bytes, ESC
// sequences, UTF-8, bracketed paste) decoded incrementally, so a sequence split across reads
// decodes the same as one read.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qv::launcher {

enum class Key : std::uint8_t {
  Char,  // `ch` holds the character
  Enter,
  Backspace,
  Tab,
  BackTab,
  Esc,
  Up,
  Down,
  Left,
  Right,
  Home,
  End,
  PageUp,
  PageDown,
  Insert,
  Delete,
  Function,  // `ch` holds the number, 1 for F1
};

// Modifier bits, as terminals number them (CSI parameter minus one).
inline constexpr std::uint8_t kShift = 1;
inline constexpr std::uint8_t kAlt = 2;
inline constexpr std::uint8_t kControl = 4;
inline constexpr std::uint8_t kSuper = 8;

// Every key a terminal reports is a press: there are no release or repeat events to tell apart.
struct KeyEvent {
  Key key = Key::Char;
  char32_t ch = 0;
  std::uint8_t mods = 0;
  bool operator==(const KeyEvent&) const = default;
};
struct PasteEvent {
  std::string text;  // UTF-8; invalid bytes become U+FFFD
  bool operator==(const PasteEvent&) const = default;
};
struct FocusEvent {
  bool gained = false;
  bool operator==(const FocusEvent&) const = default;
};
// A sequence that is no key (mouse report, unknown or malformed sequence, invalid UTF-8).
struct OtherEvent {
  bool operator==(const OtherEvent&) const = default;
};
using TermEvent = std::variant<KeyEvent, PasteEvent, FocusEvent, OtherEvent>;

inline KeyEvent char_key(char32_t c, std::uint8_t mods = 0) { return {Key::Char, c, mods}; }
inline KeyEvent key(Key k, std::uint8_t mods = 0) { return {k, 0, mods}; }

// An escape sequence longer than this is no sequence a terminal sends: it is dropped whole, up to
// its final byte, as one OtherEvent however the reads cut it.
inline constexpr std::size_t kMaxSequenceBytes = 64;
// A paste is kept up to this size (a path or an address is far shorter); the rest is dropped.
inline constexpr std::size_t kMaxPasteBytes = 65536;
// A terminal sends a paste in one burst. A paste whose end marker has not come after this long
// without a byte lost it, and ends there: otherwise it would swallow every later key.
inline constexpr std::chrono::milliseconds kPasteQuietLimit{500};

// No clock of its own: every call that can start or end a paste is given the instant it runs at.
class KeyDecoder {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  // Appends the events `bytes` completes; an unfinished sequence waits for the next call. Ctrl+C
  // (0x03) ends an open paste: the paste so far, then the key.
  void feed(std::string_view bytes, Instant now, std::vector<TermEvent>& out);
  // The input went quiet: a pending sequence stands as it is (a lone ESC is the Esc key, ESC
  // and one byte that could start a sequence is that key with Alt). A paste waits for its end.
  void flush(std::vector<TermEvent>& out);
  // Ends a paste that has had no byte since paste_deadline(): the paste so far, then what was
  // held back as a possible end marker, as keys.
  void expire(Instant now, std::vector<TermEvent>& out);
  // True while a sequence outside a paste is unfinished (the caller should wait briefly and
  // then flush).
  bool pending() const { return !in_paste_ && !buf_.empty(); }
  // While a paste is open: when expire() will end it unless more bytes come.
  std::optional<Instant> paste_deadline() const {
    if (!in_paste_) return std::nullopt;
    return last_paste_byte_ + kPasteQuietLimit;
  }

 private:
  void drain(bool at_end, std::vector<TermEvent>& out);
  bool drain_paste(std::vector<TermEvent>& out);
  void end_paste(std::vector<TermEvent>& out);
  std::size_t skip_rest(std::size_t pos);

  // '[' or 'O' while dropping the rest of an over-long CSI (parameter bytes and the final byte)
  // or SS3 (digits and the byte after them) already reported; 0 otherwise.
  char skip_ = 0;
  std::string buf_;
  bool in_paste_ = false;
  std::string paste_;
  Instant last_paste_byte_{};
};

}  // namespace qv::launcher
