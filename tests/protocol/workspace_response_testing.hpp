#pragma once
// Small helpers for the workspace answer and event tests: byte builders and decode runners.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/msgpack_reader.hpp"
#include "protocol/msgpack_writer.hpp"
#include "protocol/test_bytes.hpp"

namespace qv::proto::testing {

using Bytes = std::vector<uint8_t>;

// Builds expected bytes: raw bytes, str values with the shortest header, raw text.
class B {
 public:
  B& b(std::initializer_list<int> bytes) {
    for (int x : bytes) v_.push_back(static_cast<uint8_t>(x));
    return *this;
  }
  B& s(std::string_view text) {
    Writer w(v_);
    w.str(text);
    return *this;
  }
  B& raw(std::string_view text) {
    v_.insert(v_.end(), text.begin(), text.end());
    return *this;
  }
  B& add(const Bytes& more) {
    v_.insert(v_.end(), more.begin(), more.end());
    return *this;
  }
  Bytes done() const { return v_; }
  operator Bytes() const { return v_; }  // NOLINT(google-explicit-constructor)

 private:
  Bytes v_;
};

// "81 a2 4f 6b" -> bytes.
inline Bytes hex(std::string_view text) { return qv::testing::hex(text); }

template <class F>
Bytes encode(F&& write) {
  Bytes out;
  Writer w(out);
  write(w);
  return out;
}

template <class F>
uint64_t count(F&& write) {
  EncodedLenCounter c;
  Writer w(c);
  write(w);
  return c.count;
}

// Runs a decoder over the whole input; returns "" on success or the error text. The decoder
// must consume the input exactly.
template <class T>
std::string decode_error(const Bytes& in, const std::function<T(Reader&)>& read, T* out = nullptr) {
  try {
    Reader r(in);
    T v = read(r);
    if (!r.at_end()) return "trailing bytes";
    if (out) *out = std::move(v);
    return "";
  } catch (const DecodeError& e) {
    return e.text();
  }
}

}  // namespace qv::proto::testing
