#include "launcher/keys.hpp"

#include <optional>

#include "base/utf8.hpp"

namespace qv::launcher {

namespace {

constexpr std::string_view kPasteEnd = "\x1b[201~";
// Ctrl+C as the keyboard sends it.
constexpr char kInterrupt = '\x03';

struct Parsed {
  std::size_t used = 0;
  std::optional<TermEvent> event;  // none: the bytes mean nothing
  bool paste_start = false;
  char rest = 0;  // '[' or 'O': an over-long CSI or SS3 goes on past `used`, drop the rest of it
};

// The modifier parameter of a sequence (1 = none), as bits.
std::uint8_t mods_from_param(unsigned value) {
  return value >= 2 ? static_cast<std::uint8_t>((value - 1) & (kShift | kAlt | kControl | kSuper)) : 0;
}

// A single byte below 0x80.
KeyEvent ascii_key(unsigned char b) {
  switch (b) {
    case '\r': return key(Key::Enter);
    case '\t': return key(Key::Tab);
    case 0x7f: return key(Key::Backspace);
    case 0x00: return char_key(' ', kControl);
    default: break;
  }
  // Ctrl+letter (0x08 is Ctrl+H and 0x0A is Ctrl+J, as the keyboard sends them).
  if (b >= 0x01 && b <= 0x1a) return char_key(static_cast<char32_t>('a' + b - 1), kControl);
  if (b >= 0x1c && b <= 0x1f) return char_key(static_cast<char32_t>('4' + b - 0x1c), kControl);
  return char_key(b);
}

// Parameters of a CSI or SS3 body: numbers separated by ';' (sub-parameters after ':' ignored).
std::vector<unsigned> numbers(std::string_view params) {
  std::vector<unsigned> out(1, 0);
  bool sub = false;
  for (char c : params) {
    if (c == ';') {
      out.push_back(0);
      sub = false;
    } else if (c == ':') {
      sub = true;
    } else if (c >= '0' && c <= '9' && !sub) {
      unsigned& v = out.back();
      v = v > 100000 ? v : v * 10 + static_cast<unsigned>(c - '0');
    }
  }
  return out;
}

std::optional<TermEvent> letter_key(char final, std::uint8_t mods) {
  switch (final) {
    case 'A': return key(Key::Up, mods);
    case 'B': return key(Key::Down, mods);
    case 'C': return key(Key::Right, mods);
    case 'D': return key(Key::Left, mods);
    case 'H': return key(Key::Home, mods);
    case 'F': return key(Key::End, mods);
    case 'P': return KeyEvent{Key::Function, 1, mods};
    case 'Q': return KeyEvent{Key::Function, 2, mods};
    case 'R': return KeyEvent{Key::Function, 3, mods};
    case 'S': return KeyEvent{Key::Function, 4, mods};
    default: return std::nullopt;
  }
}

std::optional<TermEvent> tilde_key(unsigned code, std::uint8_t mods) {
  switch (code) {
    case 1:
    case 7: return key(Key::Home, mods);
    case 2: return key(Key::Insert, mods);
    case 3: return key(Key::Delete, mods);
    case 4:
    case 8: return key(Key::End, mods);
    case 5: return key(Key::PageUp, mods);
    case 6: return key(Key::PageDown, mods);
    default: break;
  }
  static constexpr unsigned kF[] = {11, 12, 13, 14, 15, 17, 18, 19, 20, 21, 23, 24};
  for (unsigned i = 0; i < std::size(kF); ++i) {
    if (kF[i] == code) return KeyEvent{Key::Function, i + 1, mods};
  }
  return std::nullopt;
}

// ESC [ params intermediates final. `s` starts at ESC.
std::optional<Parsed> parse_csi(std::string_view s, bool at_end) {
  // Parameter and intermediate bytes (the intermediates, 0x20-0x2f, lie within this range).
  std::size_t i = 2;
  while (i < s.size() && static_cast<unsigned char>(s[i]) >= 0x20 && static_cast<unsigned char>(s[i]) <= 0x3f) ++i;
  if (i > kMaxSequenceBytes) {
    if (i >= s.size()) return Parsed{i, OtherEvent{}, false, '['};
    const auto b = static_cast<unsigned char>(s[i]);
    return Parsed{b >= 0x40 && b <= 0x7e ? i + 1 : i, OtherEvent{}};
  }
  if (i >= s.size()) {
    if (!at_end) return std::nullopt;
    // Alt+[ when nothing followed; anything longer is a cut-off sequence.
    if (s.size() == 2) return Parsed{2, char_key('[', kAlt)};
    return Parsed{s.size(), OtherEvent{}};
  }
  const auto final = static_cast<unsigned char>(s[i]);
  if (final < 0x40 || final > 0x7e) return Parsed{i, OtherEvent{}};  // broken off by a control byte
  const std::string_view params = s.substr(2, i - 2);
  const std::size_t used = i + 1;
  if (!params.empty() && (params[0] == '<' || params[0] == '=' || params[0] == '>' || params[0] == '?')) {
    return Parsed{used, OtherEvent{}};  // mouse reports and private replies
  }
  const auto nums = numbers(params);
  const std::uint8_t mods = nums.size() >= 2 ? mods_from_param(nums[1]) : 0;
  if (final == '~') {
    if (nums[0] == 200) return Parsed{used, std::nullopt, true};
    if (auto k = tilde_key(nums[0], mods)) return Parsed{used, k};
    return Parsed{used, OtherEvent{}};
  }
  if (final == 'Z') return Parsed{used, key(Key::BackTab, kShift)};
  if ((final == 'I' || final == 'O') && params.empty()) return Parsed{used, FocusEvent{final == 'I'}};
  if (auto k = letter_key(static_cast<char>(final), mods)) return Parsed{used, k};
  return Parsed{used, OtherEvent{}};
}

// ESC O [digits;] final: cursor keys in application mode, F1-F4, and old modifier forms.
std::optional<Parsed> parse_ss3(std::string_view s, bool at_end) {
  std::size_t i = 2;
  while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == ';')) ++i;
  if (i > kMaxSequenceBytes) {
    if (i >= s.size()) return Parsed{i, OtherEvent{}, false, 'O'};
    return Parsed{i + 1, OtherEvent{}};
  }
  if (i >= s.size()) {
    if (!at_end) return std::nullopt;
    if (s.size() == 2) return Parsed{2, char_key('O', kAlt)};
    return Parsed{s.size(), OtherEvent{}};
  }
  const auto nums = numbers(s.substr(2, i - 2));
  const unsigned m = nums.size() >= 2 ? nums[1] : nums[0];
  if (auto k = letter_key(s[i], mods_from_param(m))) return Parsed{i + 1, k};
  return Parsed{i + 1, OtherEvent{}};
}

std::optional<Parsed> parse_one(std::string_view s, bool at_end, bool after_esc = false);

// ESC followed by a key: that key with Alt. The key after the ESC is not another Alt key, so a
// run of ESC bytes is Alt+Esc pairs and never nests (it once recursed once per byte, and a long
// run overflowed the stack).
std::optional<Parsed> parse_alt(std::string_view s, bool at_end) {
  auto inner = parse_one(s.substr(1), at_end, true);
  if (!inner) return std::nullopt;
  inner->used += 1;
  if (inner->event) {
    if (auto* k = std::get_if<KeyEvent>(&*inner->event)) k->mods |= kAlt;
  }
  return inner;
}

std::optional<Parsed> parse_one(std::string_view s, bool at_end, bool after_esc) {
  const auto b = static_cast<unsigned char>(s[0]);
  if (b == 0x1b) {
    if (s.size() == 1) {
      if (!at_end) return std::nullopt;
      return Parsed{1, key(Key::Esc)};
    }
    if (s[1] == '[') return parse_csi(s, at_end);
    if (s[1] == 'O') return parse_ss3(s, at_end);
    if (after_esc) return Parsed{1, key(Key::Esc)};
    return parse_alt(s, at_end);
  }
  if (b < 0x80) return Parsed{1, ascii_key(b)};
  if (auto ch = decode_utf8_char(s)) return Parsed{ch->second, char_key(ch->first)};
  // A valid beginning that the next read completes, or an invalid byte.
  if (!at_end && s.size() < 4 && check_utf8(s).value_or(Utf8Fault{}).error_len == 0) return std::nullopt;
  return Parsed{1, OtherEvent{}};
}

}  // namespace

void KeyDecoder::end_paste(std::vector<TermEvent>& out) {
  out.emplace_back(PasteEvent{to_utf8_lossy(paste_)});
  paste_.clear();
  in_paste_ = false;
}

bool KeyDecoder::drain_paste(std::vector<TermEvent>& out) {
  std::size_t end = buf_.find(kPasteEnd);
  // Ctrl+C before the end marker: the marker was lost, and the key is the user's way out.
  if (const std::size_t interrupt = buf_.find(kInterrupt); interrupt < end) {
    paste_.append(buf_, 0, std::min(interrupt, kMaxPasteBytes - std::min(kMaxPasteBytes, paste_.size())));
    buf_.erase(0, interrupt);  // the 0x03 itself is decoded as a key
    end_paste(out);
    return true;
  }
  // Bytes that may begin the end marker stay in the buffer for the next read.
  std::size_t keep = 0;
  if (end == std::string::npos) {
    for (std::size_t n = std::min(buf_.size(), kPasteEnd.size() - 1); n > 0; --n) {
      if (std::string_view(buf_).substr(buf_.size() - n) == kPasteEnd.substr(0, n)) {
        keep = n;
        break;
      }
    }
  }
  const std::size_t take = end == std::string::npos ? buf_.size() - keep : end;
  paste_.append(buf_, 0, std::min(take, kMaxPasteBytes - std::min(kMaxPasteBytes, paste_.size())));
  if (end == std::string::npos) {
    buf_.erase(0, take);
    return false;
  }
  buf_.erase(0, end + kPasteEnd.size());
  end_paste(out);
  return true;
}

std::size_t KeyDecoder::skip_rest(std::size_t pos) {
  while (pos < buf_.size() && skip_ != 0) {
    const auto b = static_cast<unsigned char>(buf_[pos]);
    if (skip_ == '[') {
      if (b >= 0x20 && b <= 0x3f) {
        ++pos;
        continue;
      }
      if (b >= 0x40 && b <= 0x7e) ++pos;  // the final byte; anything else breaks the sequence off
    } else if ((b >= '0' && b <= '9') || b == ';') {
      ++pos;
      continue;
    } else {
      ++pos;  // the byte after an SS3's digits is its final, whatever it is
    }
    skip_ = 0;
  }
  return pos;
}

void KeyDecoder::drain(bool at_end, std::vector<TermEvent>& out) {
  std::size_t pos = 0;
  while (pos < buf_.size()) {
    if (skip_ != 0) {
      pos = skip_rest(pos);
      continue;
    }
    if (in_paste_) {
      buf_.erase(0, pos);
      pos = 0;
      if (!drain_paste(out)) return;
      continue;
    }
    auto parsed = parse_one(std::string_view(buf_).substr(pos), at_end);
    if (!parsed) break;
    pos += parsed->used;
    if (parsed->event) out.push_back(std::move(*parsed->event));
    if (parsed->paste_start) in_paste_ = true;
    skip_ = parsed->rest;
  }
  buf_.erase(0, pos);
}

void KeyDecoder::feed(std::string_view bytes, Instant now, std::vector<TermEvent>& out) {
  buf_.append(bytes);
  // A paste's quiet time counts from its last byte; one opened by these bytes starts now.
  last_paste_byte_ = now;
  drain(false, out);
}

void KeyDecoder::flush(std::vector<TermEvent>& out) {
  skip_ = 0;  // the input went quiet: what follows is new input
  if (!in_paste_) drain(true, out);
}

void KeyDecoder::expire(Instant now, std::vector<TermEvent>& out) {
  const auto deadline = paste_deadline();
  if (!deadline || now < *deadline) return;
  end_paste(out);
  // What waited as the start of an end marker was typed after the paste: keys, quiet by now.
  flush(out);
}

}  // namespace qv::launcher
