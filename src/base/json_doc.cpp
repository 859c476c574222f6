/*
 * Turns JSON text into a tree of Values that remember where they ended, and converts them to plain
 * types with errors that point back into the text. parse() runs nlohmann's event parser over
 * CountingIter, which writes the read offset into a variable Builder looks at during the events.
 * Builder keeps the open containers on a stack; leaf() puts a finished value into the top one or
 * makes it the root. The as_ functions check the kind and report a mismatch at the stored
 * position.
 */
#include "base/json_doc.hpp"

#include <iterator>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace qv::json {

namespace {

// Counts containers open at once: with 128 on the stack, the next `[` or `{` fails.
constexpr size_t kMaxDepth = 128;
// Bounds the memory a hostile file can make us spend (each value is a node of ~150 bytes); a real
// store with tens of thousands of records stays well below.
constexpr size_t kMaxValues = 1000000;

// Iterator over the text that reports how far the lexer has read.
class CountingIter {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIter() = default;
  // The parser works on copies of the iterator, so they share one counter through the pointer, and
  // it must outlive them. With null nothing is counted.
  CountingIter(const char* p, const char* base, size_t* consumed) : p_(p), base_(base), consumed_(consumed) {}
  reference operator*() const { return *p_; }
  CountingIter& operator++() {
    ++p_;
    if (consumed_ != nullptr) *consumed_ = static_cast<size_t>(p_ - base_);
    return *this;
  }
  CountingIter operator++(int) {
    CountingIter old = *this;
    ++*this;
    return old;
  }
  bool operator==(const CountingIter& o) const { return p_ == o.p_; }
  bool operator!=(const CountingIter& o) const { return p_ != o.p_; }

 private:
  const char* p_ = nullptr;
  const char* base_ = nullptr;
  size_t* consumed_ = nullptr;
};

// `consumed` is a number of bytes read, so the column is that of the last byte read, counted from
// 1: with all 4 bytes of "a\nbc" read, line_start is 2 and the column 2. Just after a newline it
// is 0.
Pos pos_of(std::string_view text, size_t consumed) {
  Pos p;
  size_t line_start = 0;
  for (size_t k = 0; k < consumed && k < text.size(); ++k) {
    if (text[k] == '\n') {
      ++p.line;
      line_start = k + 1;
    }
  }
  p.column = consumed >= line_start ? consumed - line_start : 0;
  return p;
}

// pos_of without rescanning: offsets only grow while parsing, apart from the single step back
// over a number's lookahead character.
class LineTracker {
 public:
  explicit LineTracker(std::string_view text) : text_(text) {}

  Pos at(size_t offset) {
    if (offset < off_) {
      // Only one earlier line start is remembered, so a longer step back rescans from the
      // beginning.
      if (offset + 1 != off_) return pos_of(text_, offset);
      if (text_[offset] == '\n') return Pos{line_ - 1, offset - prev_line_start_};
      return Pos{line_, offset - line_start_};
    }
    for (; off_ < offset && off_ < text_.size(); ++off_) {
      if (text_[off_] == '\n') {
        ++line_;
        prev_line_start_ = line_start_;
        line_start_ = off_ + 1;
      }
    }
    return Pos{line_, offset - line_start_};
  }

 private:
  std::string_view text_;
  size_t off_ = 0;
  uint64_t line_ = 1;
  size_t line_start_ = 0;
  size_t prev_line_start_ = 0;
};

// An event that returns false stops the parse, with the reason already in error_.
class Builder : public nlohmann::json_sax<nlohmann::json> {
 public:
  Builder(std::string_view text, const size_t* consumed) : text_(text), consumed_(consumed), lines_(text) {}

  bool null() override { return leaf(Value{}); }
  bool boolean(bool v) override {
    Value x;
    x.kind = Value::Kind::Bool;
    x.b = v;
    return leaf(std::move(x));
  }
  // The parser reports whole numbers with a minus sign here, the others as unsigned, and those too
  // large for 64 bits as floats.
  bool number_integer(number_integer_t v) override {
    Value x;
    x.kind = Value::Kind::Int;
    x.i = v;
    return number(std::move(x));
  }
  bool number_unsigned(number_unsigned_t v) override {
    Value x;
    x.kind = Value::Kind::UInt;
    x.u = v;
    return number(std::move(x));
  }
  bool number_float(number_float_t v, const string_t&) override {
    Value x;
    x.kind = Value::Kind::Float;
    x.f = v;
    return number(std::move(x));
  }
  bool string(string_t& v) override {
    Value x;
    x.kind = Value::Kind::String;
    x.s = std::move(v);
    return leaf(std::move(x));
  }
  bool binary(binary_t&) override { return leaf(Value{}); }
  bool start_object(std::size_t) override { return open(Value::Kind::Object); }
  bool key(string_t& k) override {
    Value& obj = stack_.back();
    // The value is a placeholder until leaf() fills it. A repeated key is appended as another
    // member, in text order; nothing is merged or replaced here.
    obj.members.push_back({std::move(k), here(), Value{}});
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Value::Kind::Array); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    // nlohmann's text: "[json.exception.parse_error.101] parse error at line 1, column 2: <what>".
    std::string what = ex.what();
    auto colon = what.find(": ");
    if (colon != std::string::npos) what = what.substr(colon + 2);
    if (error_.empty()) error_ = at(what, pos_of(text_, position > 0 ? position - 1 : 0));
    return false;
  }

  std::string error_;
  Value root_;
  size_t root_end_ = 0;  // offset just after the root value
  bool have_root_ = false;

 private:
  Pos here() { return lines_.at(*consumed_); }

  bool open(Value::Kind kind) {
    if (stack_.size() >= kMaxDepth) {
      error_ = at("recursion limit exceeded", here());
      return false;
    }
    Value v;
    v.kind = kind;
    stack_.push_back(std::move(v));
    return true;
  }
  bool close() {
    // Popped before leaf() runs, so leaf() finds the parent on top, or an empty stack when this
    // was the root.
    Value v = std::move(stack_.back());
    stack_.pop_back();
    return leaf(std::move(v));
  }
  // The lexer reads one character past a number to find its end; the number ends before it.
  bool number(Value v) {
    size_t end = *consumed_;
    if (end > 0 && end <= text_.size()) {
      char last = text_[end - 1];
      bool part_of_number =
          (last >= '0' && last <= '9') || last == '.' || last == 'e' || last == 'E' || last == '+' || last == '-';
      if (!part_of_number) --end;
    }
    return leaf(std::move(v), lines_.at(end), end);
  }

  bool leaf(Value v) { return leaf(std::move(v), here(), *consumed_); }
  bool leaf(Value v, Pos end, size_t end_offset) {
    // Containers count when they close; the ones still open are bounded by kMaxDepth instead.
    if (++values_ > kMaxValues) {
      error_ = at("too many values", end);
      return false;
    }
    v.end = end;
    if (stack_.empty()) {
      root_ = std::move(v);
      root_end_ = end_offset;
      have_root_ = true;
    } else if (stack_.back().kind == Value::Kind::Array) {
      stack_.back().items.push_back(std::move(v));
    } else {
      // The parser reports a key before its value, so back() is the member that key() just added.
      stack_.back().members.back().value = std::move(v);
    }
    return true;
  }

  std::string_view text_;
  const size_t* consumed_;
  LineTracker lines_;
  std::vector<Value> stack_;
  size_t values_ = 0;
};

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string format_float(double f) {
  std::string s = fmt::format("{}", f);
  // A whole number such as 3 gets ".0" so that it doesn't read as an integer; the `n` leaves "nan"
  // and "inf" alone.
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

std::string at(std::string_view message, Pos pos) {
  return fmt::format("{} at line {} column {}", message, pos.line, pos.column);
}

Result<Value> parse(std::string_view text) {
  // nlohmann's lexer would skip a byte order mark silently, so it has to be refused before the
  // parser runs.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return fail(at("expected value", Pos{1, 1}));
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return fail(at("EOF while parsing a value", pos_of(text, text.size())));
  }
  size_t consumed = 0;
  Builder b(text, &consumed);
  CountingIter first(text.data(), text.data(), &consumed);
  CountingIter last(text.data() + text.size(), text.data(), nullptr);
  bool ok = false;
  try {
    // Not strict: what follows the value is checked below, with a clearer message.
    ok = nlohmann::json::sax_parse(first, last, &b, nlohmann::json::input_format_t::json, false);
  } catch (const std::exception& e) {
    return fail(std::string(e.what()));
  }
  if (!ok || !b.have_root_) {
    if (b.error_.empty()) return fail(at("EOF while parsing a value", pos_of(text, text.size())));
    return fail(b.error_);
  }
  size_t rest = text.find_first_not_of(" \t\r\n", b.root_end_);
  // rest + 1 counts the offending byte itself: in "{} x" the root ends at 2, rest is 3, and the
  // error names column 4.
  if (rest != std::string_view::npos) return fail(at("trailing characters", pos_of(text, rest + 1)));
  return std::move(b.root_);
}

std::string describe(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return fmt::format("boolean `{}`", v.b);
    case Value::Kind::Int: return fmt::format("integer `{}`", v.i);
    case Value::Kind::UInt: return fmt::format("integer `{}`", v.u);
    case Value::Kind::Float: return fmt::format("floating point `{}`", format_float(v.f));
    case Value::Kind::String: return fmt::format("string {}", quote(v.s));
    case Value::Kind::Array: return "sequence";
    case Value::Kind::Object: return "map";
  }
  return "value";
}

// The position is the value's end, not its start: reading "x" in {"port": "x"} as a boolean
// reports column 12, the closing quote.
Error invalid_type(const Value& v, std::string_view expected) {
  return Error(at(fmt::format("invalid type: {}, expected {}", describe(v), expected), v.end));
}

Result<std::string> as_string(const Value& v) {
  if (v.kind != Value::Kind::String) return fail(invalid_type(v, "a string"));
  return v.s;
}

Result<bool> as_bool(const Value& v) {
  if (v.kind != Value::Kind::Bool) return fail(invalid_type(v, "a boolean"));
  return v.b;
}

// With max 65535, 70000 and -1 are an "invalid value", while 1.0 is an "invalid type" because
// floats are never converted. The sign is tested before the cast, which would turn -1 into a huge
// number. Int is accepted too, since "-0" arrives as one.
Result<uint64_t> as_unsigned(const Value& v, uint64_t max, std::string_view type_name) {
  if (v.kind == Value::Kind::UInt && v.u <= max) return v.u;
  if (v.kind == Value::Kind::Int && v.i >= 0 && static_cast<uint64_t>(v.i) <= max) return static_cast<uint64_t>(v.i);
  if (v.kind == Value::Kind::UInt) {
    return fail(at(fmt::format("invalid value: integer `{}`, expected {}", v.u, type_name), v.end));
  }
  if (v.kind == Value::Kind::Int) {
    return fail(at(fmt::format("invalid value: integer `{}`, expected {}", v.i, type_name), v.end));
  }
  return fail(invalid_type(v, type_name));
}

// Stops at the first item that isn't a string and returns that item's error, with its own
// position, instead of a partial list. An empty array gives an empty list.
Result<std::vector<std::string>> as_string_list(const Value& v) {
  if (v.kind != Value::Kind::Array) return fail(invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.items.size());
  for (const auto& item : v.items) {
    auto s = as_string(item);
    if (!s) return fail(std::move(s).error());
    out.push_back(std::move(*s));
  }
  return out;
}

}  // namespace qv::json
