#pragma once
// A UTF-8 character type for the calling thread only, for one scope. Libraries that convert
// names through the locale (libarchive turns 7z's UTF-16 names into multibyte text) otherwise see
// the process's "C" locale and give up on anything outside ASCII.
namespace qv::platform {

class ScopedUtf8Ctype {
 public:
  // Leaves the thread's locale alone when no UTF-8 locale ("C.UTF-8") exists.
  ScopedUtf8Ctype();
  ~ScopedUtf8Ctype();
  ScopedUtf8Ctype(const ScopedUtf8Ctype&) = delete;
  ScopedUtf8Ctype& operator=(const ScopedUtf8Ctype&) = delete;

 private:
  void* locale_ = nullptr;    // locale_t of this scope
  void* previous_ = nullptr;  // the thread's locale before it
};

}  // namespace qv::platform
