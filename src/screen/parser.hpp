#pragma once
// Escape-sequence parser for child output: UTF-8 text, C0 controls, ESC, CSI and OSC
// sequences. DCS, SOS, PM and APC strings are skipped as they stream past, never buffered.
// All state lives in the parser, so input may be split anywhere between calls.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qv::screen {

// Incremental UTF-8 decoding: no overlongs, surrogates or values above U+10FFFF. Each
// maximal invalid sequence becomes one U+FFFD; a byte that cannot continue a pending
// sequence ends it and must then be pushed again.
class Utf8Decoder {
 public:
  static constexpr char32_t kNeedMore = 0xFFFFFFFF;
  static constexpr char32_t kReplacement = 0xFFFD;

  // A code point, U+FFFD, or kNeedMore. Sets `again` when `b` was not consumed.
  char32_t push(uint8_t b, bool& again);
  bool pending() const { return need_ > 0; }
  void reset() { need_ = 0; }

 private:
  char32_t cp_ = 0;
  uint8_t need_ = 0;
  uint8_t lo_ = 0x80;  // allowed range of the next continuation byte
  uint8_t hi_ = 0xBF;
};

// Parameters of one CSI sequence: up to 32, each one or more values ("1:2:3" is one
// parameter of three values). Values saturate at 65535; an empty value is 0.
class CsiParams {
 public:
  static constexpr size_t kMaxParams = 32;
  static constexpr size_t kMaxValues = 64;

  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  std::span<const uint16_t> operator[](size_t i) const {
    return {values_.data() + starts_[i], static_cast<size_t>(starts_[i + 1] - starts_[i])};
  }
  // First value of parameter i, or `fallback` when there is no such parameter.
  uint16_t value(size_t i, uint16_t fallback) const { return i < count_ ? values_[starts_[i]] : fallback; }

  void clear();
  // Building, used by the parser; false when a limit is exceeded.
  bool push_value(uint16_t v);
  bool end_param();

 private:
  std::array<uint16_t, kMaxValues> values_{};
  std::array<uint8_t, kMaxParams + 1> starts_{};
  uint8_t count_ = 0;
  uint8_t nvalues_ = 0;
};

// An OSC string split at ';'. Only the first 64 KiB of payload is kept and at most 16
// parameters, but separators are still counted past the cap, so a long string that holds
// more parameters never looks like one with fewer.
class OscParams {
 public:
  static constexpr size_t kMaxParams = 16;
  static constexpr size_t kMaxBytes = 64 * 1024;

  size_t size() const { return count_ < kMaxParams ? count_ : kMaxParams; }
  std::string_view operator[](size_t i) const {
    size_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(data_).substr(begin, ends_[i] - begin);
  }
  // True when bytes past the cap were dropped.
  bool truncated() const { return truncated_; }

  void clear();
  void put(uint8_t byte);
  void finish();

 private:
  std::string data_;
  std::array<uint32_t, kMaxParams> ends_{};
  size_t count_ = 0;  // parameters closed so far
  bool truncated_ = false;
};

class ParserSink {
 public:
  virtual ~ParserSink() = default;
  // One decoded character; invalid UTF-8 arrives as U+FFFD.
  virtual void print(char32_t c) = 0;
  // A run of printable ASCII (0x20..0x7E); the default prints it character by character.
  virtual void print_ascii(std::string_view run);
  // Lines of printable ASCII each ended by CR LF, from the start of `bytes` (which begins with
  // such a line): the sink may take whole lines it can print in one go, exactly as
  // print_ascii, execute(CR), execute(LF) would, and returns the bytes it took. The default
  // takes none.
  virtual size_t print_lines(std::span<const uint8_t> bytes);
  // C0 controls, and C1 controls decoded from UTF-8 (as their code 0x80..0x9F).
  virtual void execute(uint8_t byte) = 0;
  // Intermediates hold at most 2 bytes; a private marker such as '?' counts as one.
  virtual void csi_dispatch(const CsiParams& params, std::string_view intermediates, char final_byte) = 0;
  virtual void esc_dispatch(std::string_view intermediates, char final_byte) = 0;
  virtual void osc_dispatch(const OscParams& params) = 0;
};

class Parser {
 public:
  void feed(std::span<const uint8_t> bytes, ParserSink& sink);
  // Inside a DCS, OSC, SOS, PM or APC string: a terminal takes what follows as its content
  // until ST.
  bool in_string() const { return state_ == State::OscString || state_ == State::SkipString; }
  // Inside an escape or control sequence that has not ended yet.
  bool in_sequence() const { return state_ != State::Ground && !in_string(); }

 private:
  enum class State : uint8_t {
    Ground,
    Escape,
    EscapeIntermediate,
    CsiEntry,
    CsiParam,
    CsiIntermediate,
    CsiIgnore,
    OscString,
    // DCS, SOS, PM and APC: consumed up to the ESC of their terminator.
    SkipString,
  };

  void advance(uint8_t b, ParserSink& sink);
  // ESC [ was read at the ground state: takes the parameter bytes and the final byte from p on
  // as advance() would, and returns where it stopped (after the final byte, or at the first
  // byte it leaves to advance()).
  const uint8_t* control_sequence(const uint8_t* p, const uint8_t* end, ParserSink& sink);
  void ground_high_byte(uint8_t b, ParserSink& sink);
  void emit_char(char32_t c, ParserSink& sink);
  void enter_escape();
  void enter_csi();
  void collect(uint8_t b);
  void csi_param_byte(uint8_t b);
  void csi_final(uint8_t b, ParserSink& sink);

  State state_ = State::Ground;
  Utf8Decoder utf8_;  // text in the ground state

  std::array<char, 2> inter_{};
  uint8_t inter_len_ = 0;
  bool ignore_ = false;  // the sequence overflowed a limit and will not be dispatched
  CsiParams csi_;
  uint32_t cur_value_ = 0;
  bool have_value_bytes_ = false;
  OscParams osc_;
};

}  // namespace qv::screen
