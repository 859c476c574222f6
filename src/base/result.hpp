#pragma once
// Result<T, E>: a value or an error. Error carries a message and a chain of causes, outermost first.
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace qv {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  const std::string& message() const { return message_; }
  // Causes below the message, nearest first.
  const std::vector<std::string>& causes() const { return causes_; }

  // Wraps this error under a new message; the old message becomes the first cause.
  Error context(std::string outer) && {
    // Rebuilt rather than insert()ed at the front: GCC 12 at -O2 reports a false null
    // dereference inside vector::insert here, which -Werror turns into a failed build.
    std::vector<std::string> causes;
    causes.reserve(causes_.size() + 1);
    causes.push_back(std::move(message_));
    for (auto& c : causes_) causes.push_back(std::move(c));
    causes_ = std::move(causes);
    message_ = std::move(outer);
    return std::move(*this);
  }
  Error context(std::string outer) const& { return Error(*this).context(std::move(outer)); }

 private:
  std::string message_;
  std::vector<std::string> causes_;
};

template <class E>
struct Failure {
  E error;
};
template <class E>
Failure<std::decay_t<E>> fail(E&& e) {
  return {std::forward<E>(e)};
}
inline Failure<Error> fail(std::string message) { return {Error(std::move(message))}; }
inline Failure<Error> fail(const char* message) { return {Error(message)}; }

template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  template <class E2>
  Result(Failure<E2> f) : v_(std::in_place_index<1>, std::move(f.error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  template <class E2>
  Result(Failure<E2> f) : err_(std::move(f.error)), ok_(false) {}

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const E& error() const& { return err_; }
  E&& error() && { return std::move(err_); }

 private:
  E err_{};
  bool ok_ = true;
};

}  // namespace qv
