#pragma once
// A byte vector whose growth leaves the new bytes as they are instead of zeroing them: for
// buffers that are sized first and written right after (sealed frames, encodings, compressor
// output), where zeroing a megabyte costs about as much as writing it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace qv {

// std::allocator, except that an element made without a value is default-initialised (for
// bytes: left as it is) instead of value-initialised.
template <class T>
struct DefaultInitAllocator : std::allocator<T> {
  using value_type = T;
  template <class U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };
  DefaultInitAllocator() = default;
  template <class U>
  DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}  // NOLINT(google-explicit-constructor)

  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

using ByteBuffer = std::vector<uint8_t, DefaultInitAllocator<uint8_t>>;

// Makes `buf` hold n bytes for the caller to overwrite, reusing its room without copying or
// zeroing. Room beyond `keep` bytes that n does not need is given back first, so one large
// payload does not pin its room for the rest of the session.
inline void size_for_overwrite(ByteBuffer& buf, size_t n, size_t keep) {
  if (buf.capacity() > keep && n <= keep) ByteBuffer().swap(buf);
  buf.clear();
  buf.resize(n);
}

}  // namespace qv
