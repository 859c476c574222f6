/*
 * Follows the mouse modes in the child's output and translates wheel reports on their way in.
 * track_mouse_modes updates a MouseModeState chunk by chunk, read_wheel_encoding reduces that
 * state to one encoding, and rewrite_wheel_input applies the encoding to input bytes. The
 * functions take no lock themselves, so a state shared between threads has to be guarded by the
 * caller.
 */
#include "session/mouse_modes.hpp"

#include <optional>

#include "base/utf8.hpp"
#include "session/control_chars.hpp"
#include "session/output_filter.hpp"

namespace qv::session {

namespace {

constexpr std::size_t kMaxCarry = 64;

// Modes of one group share a flag, so the last h or l among them decides: 1000h followed by 1003l
// leaves tracking off. Other parameters are ignored.
void apply_mode(MouseModeState& s, std::string_view param, bool on) {
  if (param == "9" || param == "1000" || param == "1002" || param == "1003") {
    s.tracking = on;
  } else if (param == "1006" || param == "1016") {
    s.sgr = on;
  } else if (param == "1015") {
    s.urxvt = on;
  }
}

}  // namespace

std::string_view to_string(WheelEncoding e) {
  switch (e) {
    case WheelEncoding::Disabled: return "Disabled";
    case WheelEncoding::Sgr: return "Sgr";
    case WheelEncoding::Urxvt: return "Urxvt";
    case WheelEncoding::X10: return "X10";
  }
  return "Disabled";
}

WheelEncoding read_wheel_encoding(const MouseModeState& s) {
  // Without tracking the encoding flags do not matter. With it, SGR wins over urxvt, and X10 is
  // the fallback when neither was requested.
  if (!s.tracking) return WheelEncoding::Disabled;
  if (s.sgr) return WheelEncoding::Sgr;
  if (s.urxvt) return WheelEncoding::Urxvt;
  return WheelEncoding::X10;
}

void track_mouse_modes(MouseModeState& s, std::string_view chunk) {
  std::string data = std::move(s.carry);
  s.carry.clear();
  data.append(chunk);
  std::size_t i = 0;
  while (i < data.size()) {
    if (data[i] != kEsc) {
      ++i;
      continue;
    }
    // Two bytes cannot yet show whether this is ESC [ ?, so they wait for the next chunk.
    if (data.size() - i < 3) {
      s.carry = data.substr(i);
      return;
    }
    if (data[i + 1] != '[' || data[i + 2] != '?') {
      ++i;
      continue;
    }
    std::size_t j = i + 3;
    while (j < data.size() && !(data[j] >= 0x40 && data[j] <= 0x7e)) ++j;
    if (j == data.size()) {
      // A longer unfinished sequence is dropped, which bounds the carry; its remaining bytes are
      // then scanned as ordinary text.
      if (data.size() - i <= kMaxCarry) s.carry = data.substr(i);
      return;
    }
    char final_byte = data[j];
    if (final_byte == 'h' || final_byte == 'l') {
      std::string_view params(data.data() + i + 3, j - (i + 3));
      std::size_t start = 0;
      // One sequence can set several modes: ESC [ ? 1000 ; 1006 h turns on both tracking and sgr.
      for (;;) {
        std::size_t semi = params.find(';', start);
        apply_mode(s, params.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start),
                   final_byte == 'h');
        if (semi == std::string_view::npos) break;
        start = semi + 1;
      }
    }
    i = j + 1;
  }
}

// Nothing is kept between calls, so only a report that lies whole within `in` is rewritten.
// Whatever fails a check is copied one byte at a time, and the search resumes at the next byte.
WheelRewrite rewrite_wheel_input(std::string_view in, WheelEncoding enc) {
  WheelRewrite out;
  out.bytes.reserve(in.size());
  std::size_t p = 0;
  while (p < in.size()) {
    if (in.size() - p >= 4 && in[p] == kEsc && in[p + 1] == '[' && in[p + 2] == '<') {
      std::size_t m = in.find('M', p + 3);
      if (m != std::string_view::npos) {
        std::string_view params = in.substr(p + 3, m - (p + 3));
        std::optional<std::uint16_t> f[3];
        // The longest plain report, 64;65535;65535, has 14 characters. The limit also rejects an M
        // found far away in unrelated input.
        bool ok = params.size() <= 16 && qv::is_valid_utf8(params);
        if (ok) {
          std::size_t start = 0;
          for (int k = 0; k < 3 && ok; ++k) {
            std::size_t semi = params.find(';', start);
            // The first two fields must end in a semicolon and the third must not, so exactly
            // three fields pass.
            if ((k < 2) != (semi != std::string_view::npos)) {
              ok = false;
              break;
            }
            f[k] = parse_u16_param(params.substr(start, k < 2 ? semi - start : std::string_view::npos));
            ok = f[k].has_value();
            start = semi + 1;
          }
        }
        // Only the plain wheel codes match; 68, wheel up with Shift, is copied unchanged.
        if (ok && (*f[0] == 64 || *f[0] == 65)) {
          unsigned b = *f[0];
          unsigned x = *f[1] < 1 ? 1u : *f[1];
          unsigned y = *f[2] < 1 ? 1u : *f[2];
          ++out.rewritten;
          switch (enc) {
            case WheelEncoding::Sgr:
              out.bytes += "\x1b[<" + std::to_string(b) + ";" + std::to_string(x) + ";" + std::to_string(y) + "M";
              break;
            case WheelEncoding::Urxvt:
              out.bytes += "\x1b[" + std::to_string(b + 32) + ";" + std::to_string(x) + ";" + std::to_string(y) + "M";
              break;
            case WheelEncoding::X10: {
              // X10 sends each coordinate as one byte offset by 32, so 5 becomes 37 and 222
              // becomes 254; from 223 on it stays at 255.
              auto coord = [](unsigned v) { return static_cast<char>(v >= 223 ? 255 : v + 32); };
              out.bytes += "\x1b[M";
              out.bytes += static_cast<char>(b + 32);
              out.bytes += coord(x);
              out.bytes += coord(y);
              break;
            }
            // The report is consumed without output but still counted in `rewritten`.
            case WheelEncoding::Disabled: break;
          }
          p = m + 1;
          continue;
        }
      }
    }
    out.bytes += in[p];
    ++p;
  }
  return out;
}

}  // namespace qv::session
