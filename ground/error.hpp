// Errors as values: a message and the chain of causes beneath it.
//
// The chain is kept outermost first: chain()[0] is the message a reader sees
// first, chain()[1] the cause beneath it, and so on down to the root cause.
// Adding context pushes a new message in front. Result<T> carries either a
// value or such an error.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tillerd {

class Error {
 public:
  explicit Error(std::string message);

  // The text the system gives for an errno value ("No such file or directory").
  static Error system(int errnum);
  // The system's error for the current errno.
  static Error last();

  // A new error whose message is `outer` and whose causes are this error's chain.
  Error context(std::string outer) const&;
  Error context(std::string outer) &&;

  const std::string& message() const { return chain_.front(); }
  std::span<const std::string> causes() const { return std::span(chain_).subspan(1); }
  const std::vector<std::string>& chain() const { return chain_; }

  // "outer: cause: root", used where an error is named inline.
  std::string short_form() const;
  // The message, then "\n\nCaused by:" and the causes, as printed after "Error: ".
  std::string long_form() const;

 private:
  std::vector<std::string> chain_;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }

  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

  // Wraps a failure in `outer`; a value passes unchanged.
  Result context(std::string outer) && {
    if (ok()) return std::move(*this);
    return std::move(*this).error().context(std::move(outer));
  }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : e_(std::move(error)) {}

  bool ok() const { return !e_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const& { return *e_; }
  Error&& error() && { return std::move(*e_); }

  Result context(std::string outer) && {
    if (ok()) return {};
    return std::move(*e_).context(std::move(outer));
  }

 private:
  std::optional<Error> e_;
};

using Status = Result<void>;

}  // namespace tillerd
