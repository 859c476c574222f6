#pragma once
// A JSON document read with positions, for the stores' strict decoders: members keep their
// document order and duplicates (nlohmann's own DOM would silently keep the last one), and each
// value knows where it ended so errors can name a line and column.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace qv::json {

struct Pos {
  uint64_t line = 1;
  uint64_t column = 0;
};

struct Member;

struct Value {
  enum class Kind { Null, Bool, Int, UInt, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  std::string s;
  std::vector<Value> items;
  std::vector<Member> members;  // document order, repeated keys kept
  Pos end;                      // position just after the value
};

struct Member {
  std::string key;
  Pos key_end;
  Value value;
};

// Parses one JSON value; only white space may follow it, and a byte-order mark is refused.
// Nesting deeper than 128 is refused too. Errors read "{problem} at line {} column {}".
Result<Value> parse(std::string_view text);

// "{message} at line {} column {}".
std::string at(std::string_view message, Pos pos);

// What a value is, for "invalid type: {}, expected {}": "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe(const Value& v);

Error invalid_type(const Value& v, std::string_view expected);

// Typed readers with the decoders' messages.
Result<std::string> as_string(const Value& v);
Result<bool> as_bool(const Value& v);
Result<uint64_t> as_unsigned(const Value& v, uint64_t max, std::string_view type_name);
Result<std::vector<std::string>> as_string_list(const Value& v);

}  // namespace qv::json
