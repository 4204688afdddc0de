// Errors as values: a text with an optional cause, and Expected<T>, a T or an Error.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <variant>

namespace errors {

// An error: a text, optionally with the error that caused it kept underneath.
class [[nodiscard]] Error {
 public:
  explicit Error(std::string text) : text_(std::move(text)) {}
  Error(std::string text, Error cause) : text_(std::move(text)), cause_(std::make_shared<Error>(std::move(cause))) {}

  // The text of this error alone, without its cause.
  const std::string& Text() const { return text_; }
  // The cause, or nullptr.
  const Error* Cause() const { return cause_.get(); }
  // The whole message: the text, then ": " and the cause's message when there is a cause.
  std::string Message() const { return cause_ ? text_ + ": " + cause_->Message() : text_; }

 private:
  std::string text_;
  std::shared_ptr<const Error> cause_;
};

// The system's text for an errno value, lower-cased at the start like the rest of our texts:
// "no such file or directory".
inline std::string SystemText(int err) {
  char buf[256];
  std::string text = strerror_r(err, buf, sizeof buf);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

// An error with the given text.
inline Error NewError(std::string text) { return Error(std::move(text)); }
// An error whose message is text, ": " and the cause's message; the cause is kept.
inline Error WrapError(std::string text, Error cause) { return Error(std::move(text), std::move(cause)); }

// A T or an Error. Converts to true when it holds a T.
template <class T>
class [[nodiscard]] Expected {
 public:
  Expected(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  Expected(Error err) : v_(std::move(err)) {}  // NOLINT: implicit by design

  explicit operator bool() const { return v_.index() == 0; }
  bool HasValue() const { return v_.index() == 0; }
  T& Value() & { return std::get<0>(v_); }
  const T& Value() const& { return std::get<0>(v_); }
  T&& Value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return Value(); }
  const T& operator*() const& { return Value(); }
  T* operator->() { return &Value(); }
  const T* operator->() const { return &Value(); }
  const Error& Err() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// No value, or an Error. Default-constructed means success.
template <>
class [[nodiscard]] Expected<void> {
 public:
  Expected() = default;
  Expected(Error err) : err_(std::make_shared<Error>(std::move(err))) {}  // NOLINT: implicit by design

  explicit operator bool() const { return !err_; }
  bool HasValue() const { return !err_; }
  const Error& Err() const { return *err_; }

 private:
  std::shared_ptr<const Error> err_;
};

}  // namespace errors
