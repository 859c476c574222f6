#pragma once
// Building blocks for the workspace request tests: a MessagePack snippet builder that can
// produce any marker width, the two argument orders of an operation map, and a decode helper
// that returns the value or the error text.
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/msgpack_writer.hpp"
#include "protocol/workspace_request.hpp"

namespace qv::proto::wsreq_test {

// Chained builder: Mp().map(1).s("op").s("cancel").
struct Mp {
  std::vector<uint8_t> b;

  Mp& raw(std::initializer_list<uint8_t> bytes) {
    b.insert(b.end(), bytes.begin(), bytes.end());
    return *this;
  }
  Mp& add(const Mp& other) {
    b.insert(b.end(), other.b.begin(), other.b.end());
    return *this;
  }
  Mp& map(uint64_t n) {
    Writer(b).map_header(n);
    return *this;
  }
  Mp& arr(uint64_t n) {
    Writer(b).array_header(n);
    return *this;
  }
  Mp& s(std::string_view v) {
    Writer(b).str(v);
    return *this;
  }
  // A str header over arbitrary bytes (invalid UTF-8 included).
  Mp& s_raw(std::initializer_list<uint8_t> bytes) {
    b.push_back(static_cast<uint8_t>(0xa0 + bytes.size()));
    return raw(bytes);
  }
  Mp& bin(std::string_view v) {
    b.push_back(0xc4);
    b.push_back(static_cast<uint8_t>(v.size()));
    b.insert(b.end(), v.begin(), v.end());
    return *this;
  }
  Mp& u(uint64_t v) {
    Writer(b).uint(v);
    return *this;
  }
  Mp& i(int64_t v) {
    Writer(b).sint(v);
    return *this;
  }
  Mp& u16(uint16_t v) { return raw({0xcd, static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}); }
  Mp& u64(uint64_t v) {
    b.push_back(0xcf);
    for (int k = 7; k >= 0; --k) b.push_back(static_cast<uint8_t>(v >> (8 * k)));
    return *this;
  }
  Mp& i8(int8_t v) { return raw({0xd0, static_cast<uint8_t>(v)}); }
  Mp& nil() { return raw({0xc0}); }
  Mp& t() { return raw({0xc3}); }
  Mp& f() { return raw({0xc2}); }
  Mp& f64(double v) {
    uint64_t bits;
    static_assert(sizeof bits == sizeof v);
    std::memcpy(&bits, &v, sizeof v);
    b.push_back(0xcb);
    for (int k = 7; k >= 0; --k) b.push_back(static_cast<uint8_t>(bits >> (8 * k)));
    return *this;
  }
};

// {"op": name, "args": args}: the straight road.
inline Mp op_first(std::string_view name, const Mp& args) { return Mp().map(2).s("op").s(name).s("args").add(args); }
// {"args": args, "op": name}: the buffered road.
inline Mp args_first(std::string_view name, const Mp& args) { return Mp().map(2).s("args").add(args).s("op").s(name); }

// Arguments nested n containers deep: {"x": n nested arrays, "target_request_id": "t"}.
inline Mp args_with_depth(size_t n) {
  Mp m = Mp().map(2).s("x");
  for (size_t k = 1; k < n; ++k) m.raw({0x91});
  m.raw({0x90});
  return m.s("target_request_id").s("t");
}

struct Decoded {
  std::optional<WorkspaceRequest> value;
  std::string error;  // empty on success
};

inline Decoded decode_operation(const std::vector<uint8_t>& bytes) {
  Reader r(bytes);
  try {
    return {read<WorkspaceRequest>(r), {}};
  } catch (const DecodeError& e) {
    return {std::nullopt, e.text()};
  }
}

inline std::string decode_error(const std::vector<uint8_t>& bytes) {
  auto d = decode_operation(bytes);
  return d.value ? std::string("<ok>") : d.error;
}

// The envelope's "operation" entry: the key, then the operation.
inline void write_operation_entry(Writer& w, const WorkspaceRequest& op) {
  w.key("operation");
  write(w, op);
}

inline std::vector<uint8_t> write_op(const WorkspaceRequest& op) {
  std::vector<uint8_t> out;
  Writer w(out);
  write_operation_entry(w, op);
  return out;
}

}  // namespace qv::proto::wsreq_test
