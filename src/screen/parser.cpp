/*
 * Turns terminal output bytes into calls on a ParserSink: text, controls, and ESC, CSI and OSC
 * sequences. feed() takes runs of printable ASCII and common CSI sequences on fast paths and hands
 * other bytes to advance(), a state machine that reaches the same states. Both share state_, the
 * collected intermediates, the CSI value being built and the ignore_ flag, all kept between calls
 * so a sequence can span two inputs. Entering a sequence clears what the last one left, and its
 * final byte or terminator triggers the dispatch.
 */
#include "screen/parser.hpp"

#include <algorithm>
#include <cstring>

namespace qv::screen {

namespace {

constexpr uint8_t kCan = 0x18;
constexpr uint8_t kSub = 0x1A;
constexpr uint8_t kEsc = 0x1B;
constexpr uint8_t kBel = 0x07;
constexpr char32_t kReplacement = 0xFFFD;

bool is_printable_ascii(uint8_t b) { return b >= 0x20 && b < 0x7F; }

}  // namespace

// The lead byte gives the top bits and the number of bytes still due; each continuation byte
// shifts in six more. E2 82 AC goes 0x2, 0x82, 0x20AC, and only the last push returns a code
// point.
char32_t Utf8Decoder::push(uint8_t b, bool& again) {
  again = false;
  if (need_ > 0) {
    if (b >= lo_ && b <= hi_) {
      cp_ = (cp_ << 6) | (b & 0x3F);
      // Only the first continuation byte can have a narrowed range; later ones take the full
      // 80..BF.
      lo_ = 0x80;
      hi_ = 0xBF;
      return --need_ == 0 ? cp_ : kNeedMore;
    }
    // Cleared first, so pushing the same byte again treats it as a lead byte and cannot set
    // `again` a second time.
    need_ = 0;
    again = true;
    return kReplacement;
  }
  lo_ = 0x80;
  hi_ = 0xBF;
  if (b < 0x80) return b;
  if (b >= 0xC2 && b <= 0xDF) {
    cp_ = b & 0x1F;
    need_ = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    cp_ = b & 0x0F;
    need_ = 2;
    if (b == 0xE0) lo_ = 0xA0;  // no overlongs
    if (b == 0xED) hi_ = 0x9F;  // no surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    cp_ = b & 0x07;
    need_ = 3;
    // A lower second byte would encode a value below U+10000, which fits in three bytes.
    if (b == 0xF0) lo_ = 0x90;
    if (b == 0xF4) hi_ = 0x8F;  // nothing above U+10FFFF
  } else {
    return kReplacement;
  }
  return kNeedMore;
}

void CsiParams::clear() {
  count_ = 0;
  nvalues_ = 0;
  starts_[0] = 0;
}

bool CsiParams::push_value(uint16_t v) {
  if (nvalues_ >= kMaxValues || count_ >= kMaxParams) return false;
  values_[nvalues_++] = v;
  return true;
}

// Parameter i owns the values from starts_[i] up to starts_[i + 1]. "1:2;3" gives values 1, 2, 3
// and starts 0, 2, 3. A parameter without a value is refused, so value() can read its first one.
bool CsiParams::end_param() {
  if (count_ >= kMaxParams || nvalues_ == starts_[count_]) return false;
  ++count_;
  starts_[count_] = nvalues_;
  return true;
}

void OscParams::clear() {
  data_.clear();
  count_ = 0;
  truncated_ = false;
}

// Payload is stored without its separators, and ends_ marks where each parameter stops: "0;ab"
// becomes "0ab" with ends 1 and 3.
void OscParams::put(uint8_t byte) {
  if (byte == ';') {
    finish();
    return;
  }
  if (count_ >= kMaxParams) return;
  if (data_.size() >= kMaxBytes) {
    truncated_ = true;
    return;
  }
  data_.push_back(static_cast<char>(byte));
}

void OscParams::finish() {
  if (count_ < kMaxParams) ends_[count_] = static_cast<uint32_t>(data_.size());
  ++count_;
}

void ParserSink::print_ascii(std::string_view run) {
  for (char c : run) print(static_cast<char32_t>(static_cast<unsigned char>(c)));
}

size_t ParserSink::print_lines(std::span<const uint8_t>) { return 0; }

void Parser::feed(std::span<const uint8_t> bytes, ParserSink& sink) {
  const uint8_t* p = bytes.data();
  const uint8_t* end = p + bytes.size();
  while (p < end) {
    // A pending UTF-8 sequence must go through advance(), which prints its replacement character
    // before this byte.
    if (state_ == State::Ground && !utf8_.pending() && is_printable_ascii(*p)) {
      const uint8_t* q = p + 1;
      while (q < end && is_printable_ascii(*q)) ++q;
      // A whole line of output ending in CR LF, the usual shape: the sink may take it and the
      // lines after it at once.
      if (end - q >= 2 && q[0] == '\r' && q[1] == '\n') {
        // The sink gets all the remaining input, not just this line, so it can take several. Zero
        // means it took nothing and the run is printed below.
        const size_t taken = sink.print_lines({p, end});
        if (taken > 0) {
          p += taken;
          continue;
        }
      }
      sink.print_ascii(std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(q - p)));
      p = q;
      continue;
    }
    // A control sequence of parameters and a final byte (colours, cursor moves), the usual
    // one: through the states advance() takes, without a call per byte.
    if (state_ == State::Ground && *p == kEsc && end - p >= 2 && p[1] == '[' && !utf8_.pending()) {
      p = control_sequence(p + 2, end, sink);
      continue;
    }
    if (state_ == State::SkipString) {
      // Nothing in these strings matters until the ESC of the terminator or a cancel.
      while (p < end && *p != kEsc && *p != kCan && *p != kSub) ++p;
      if (p == end) break;
    }
    advance(*p++, sink);
  }
}

const uint8_t* Parser::control_sequence(const uint8_t* p, const uint8_t* end, ParserSink& sink) {
  enter_escape();
  enter_csi();
  for (; p < end; ++p) {
    const uint8_t b = *p;
    if (b >= '0' && b <= ';') {
      csi_param_byte(b);
      state_ = State::CsiParam;
    } else if (b >= 0x40 && b < 0x7F) {
      csi_final(b, sink);
      return p + 1;
    } else {
      // For ESC [ ? 2 5 h this stops at '?' still in CsiEntry, where advance() accepts it as a
      // private marker.
      break;  // anything else goes through advance() from the state reached
    }
  }
  return p;
}

void Parser::enter_escape() {
  state_ = State::Escape;
  inter_len_ = 0;
  ignore_ = false;
}

void Parser::enter_csi() {
  state_ = State::CsiEntry;
  inter_len_ = 0;
  ignore_ = false;
  csi_.clear();
  cur_value_ = 0;
  have_value_bytes_ = false;
}

void Parser::collect(uint8_t b) {
  if (inter_len_ < inter_.size())
    inter_[inter_len_++] = static_cast<char>(b);
  else
    ignore_ = true;
}

// ':' and ';' both store the value read so far, and ';' also closes the parameter. The last value
// has no separator after it, so csi_final() stores it: "4;" ends as two parameters, 4 and 0.
void Parser::csi_param_byte(uint8_t b) {
  have_value_bytes_ = true;
  if (b >= '0' && b <= '9') {
    // Clamping at each digit keeps the next multiplication far from overflowing 32 bits.
    cur_value_ = std::min<uint32_t>(cur_value_ * 10 + (b - '0'), 0xFFFF);
    return;
  }
  if (!csi_.push_value(static_cast<uint16_t>(cur_value_))) ignore_ = true;
  cur_value_ = 0;
  if (b == ';' && !ignore_ && !csi_.end_param()) ignore_ = true;
}

void Parser::csi_final(uint8_t b, ParserSink& sink) {
  state_ = State::Ground;
  // Without parameter bytes the list stays empty, so the sink can tell ESC [ m from ESC [ 0 m and
  // apply its own defaults.
  if (have_value_bytes_ && !ignore_) {
    if (!csi_.push_value(static_cast<uint16_t>(cur_value_)) || !csi_.end_param()) ignore_ = true;
  }
  if (ignore_) return;
  sink.csi_dispatch(csi_, std::string_view(inter_.data(), inter_len_), static_cast<char>(b));
}

void Parser::emit_char(char32_t c, ParserSink& sink) {
  if (c >= 0x80 && c <= 0x9F)
    sink.execute(static_cast<uint8_t>(c));
  else
    sink.print(c);
}

// A byte that breaks a sequence can yield two results: after E2 82, a C3 emits U+FFFD and then
// starts a new sequence.
void Parser::ground_high_byte(uint8_t b, ParserSink& sink) {
  bool again = false;
  char32_t c = utf8_.push(b, again);
  if (c != Utf8Decoder::kNeedMore) emit_char(c, sink);
  if (again) {
    c = utf8_.push(b, again);
    if (c != Utf8Decoder::kNeedMore) emit_char(c, sink);
  }
}

void Parser::advance(uint8_t b, ParserSink& sink) {
  // ASCII and controls end a pending sequence here; high bytes go to the decoder.
  if (state_ == State::Ground && utf8_.pending() && b < 0x80) {
    utf8_.reset();
    sink.print(kReplacement);
  }

  // Cancels and ESC act everywhere; an OSC string ends at ESC (the start of ST).
  if (b == kCan || b == kSub) {
    // The sequence is dropped without a dispatch, an open OSC string included.
    state_ = State::Ground;
    return;
  }
  if (b == kEsc) {
    if (state_ == State::OscString) {
      osc_.finish();
      sink.osc_dispatch(osc_);
    }
    // The '\' of ST then arrives in the Escape state and reaches the sink as an ordinary
    // esc_dispatch.
    enter_escape();
    return;
  }

  switch (state_) {
    case State::Ground:
      // Controls inside an escape or CSI sequence are executed at once and leave the state alone,
      // so the sequence carries on after them. 0x7F matches no branch here and is dropped.
      if (b < 0x20)
        sink.execute(b);
      else if (b < 0x7F)
        sink.print(b);
      else if (b >= 0x80)
        ground_high_byte(b, sink);
      return;

    case State::Escape:
      if (b < 0x20) {
        sink.execute(b);
      } else if (b < 0x30) {
        collect(b);
        state_ = State::EscapeIntermediate;
      } else if (b == '[') {
        enter_csi();
      } else if (b == ']') {
        osc_.clear();
        state_ = State::OscString;
      } else if (b == 'P' || b == 'X' || b == '^' || b == '_') {
        state_ = State::SkipString;
      } else if (b < 0x7F) {
        state_ = State::Ground;
        sink.esc_dispatch({}, static_cast<char>(b));
      }
      return;

    case State::EscapeIntermediate:
      if (b < 0x20) {
        sink.execute(b);
      } else if (b < 0x30) {
        collect(b);
      } else if (b < 0x7F) {
        state_ = State::Ground;
        if (!ignore_) sink.esc_dispatch(std::string_view(inter_.data(), inter_len_), static_cast<char>(b));
      }
      return;

    case State::CsiEntry:
    case State::CsiParam:
      if (b < 0x20) {
        sink.execute(b);
      } else if (b < 0x30) {
        collect(b);
        state_ = State::CsiIntermediate;
      } else if (b <= ';') {
        csi_param_byte(b);
        state_ = State::CsiParam;
      } else if (b < 0x40) {
        // A private marker is only valid before the parameters.
        if (state_ == State::CsiEntry) {
          collect(b);
          state_ = State::CsiParam;
        } else {
          state_ = State::CsiIgnore;
        }
      } else if (b < 0x7F) {
        csi_final(b, sink);
      }
      return;

    case State::CsiIntermediate:
      if (b < 0x20) {
        sink.execute(b);
      } else if (b < 0x30) {
        collect(b);
      } else if (b < 0x40) {
        state_ = State::CsiIgnore;
      } else if (b < 0x7F) {
        csi_final(b, sink);
      }
      return;

    // The rest of a malformed sequence is swallowed up to its final byte, so it does not show up
    // as text.
    case State::CsiIgnore:
      if (b < 0x20)
        sink.execute(b);
      else if (b >= 0x40 && b < 0x7F)
        state_ = State::Ground;
      return;

    case State::OscString:
      // BEL serves as the terminator here and is not executed as a bell. Other controls are
      // dropped, while bytes from 0x80 up are stored undecoded.
      if (b == kBel) {
        state_ = State::Ground;
        osc_.finish();
        sink.osc_dispatch(osc_);
      } else if (b >= 0x20) {
        osc_.put(b);
      }
      return;

    case State::SkipString: return;
  }
}

}  // namespace qv::screen
