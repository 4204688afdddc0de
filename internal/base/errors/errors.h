// Errors as values: a kind for decisions, the STUN code of an error response, and a text for
// people with an optional cause; Expected<T>, a T or an Error.
// Waiting: nothing here waits.
#pragma once

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace errors {

// What happened, for code that decides what to do or say. Decide from the kind (and from the
// STUN code of an error response), never from an error's text: a server's reason phrase or a
// library's wording must not choose a cause.
enum class Kind {
  Other,          // none of the kinds below: a local fault, a bad argument, a malformed input file
  TimedOut,       // a deadline passed, or requests were retransmitted until the client gave up
  Cancelled,      // the caller stopped the work (a signal, a shutdown)
  Refused,        // the peer refused: a connection refused, or the ICMP port unreachable it brings
  Unreachable,    // no route to the network or host
  Closed,         // the peer closed or reset the connection, or the end of the stream came early
  Protocol,       // the peer sent what the protocol does not allow, or not the protocol at all
  Framing,        // bytes that begin no message where one must begin: a stream's framing is lost
  ErrorResponse,  // a STUN error response; stunCode() holds its code
  Exhausted,      // out of a resource of our own: descriptors, memory, buffers, ports
};

// The kind an errno value means.
constexpr Kind KindOfErrno(int err) {
  switch (err) {
    case ETIMEDOUT:
      return Kind::TimedOut;
    case ECONNREFUSED:
      return Kind::Refused;
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ENETDOWN:
    case EHOSTDOWN:
    case EADDRNOTAVAIL:
      return Kind::Unreachable;
    case ECONNRESET:
    case ECONNABORTED:
    case EPIPE:
    case ENOTCONN:
      return Kind::Closed;
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case ENOBUFS:
    case EAGAIN:
    case ENOSPC:
      return Kind::Exhausted;
    default:
      return Kind::Other;
  }
}

// An error: its kind, the STUN code of an error response, and a text, optionally with the error
// that caused it kept underneath. An error made on top of a cause takes the cause's kind and
// code.
class [[nodiscard]] Error {
 public:
  explicit Error(std::string text, Kind kind = Kind::Other) : text_(std::move(text)), kind_(kind) {}
  Error(std::string text, Error cause)
      : text_(std::move(text)), kind_(cause.kind_), code_(cause.code_), cause_(std::make_shared<Error>(std::move(cause))) {}

  Kind kind() const { return kind_; }
  // The code of a STUN error response (ErrorResponse), or nullopt.
  std::optional<int> stunCode() const { return code_; }
  // The cause, or nullptr.
  const Error* Cause() const { return cause_.get(); }
  // The text for people: this error's own text, then ": " and the cause's message when there
  // is a cause. Only for display and logs.
  std::string Message() const { return cause_ ? text_ + ": " + cause_->Message() : text_; }

  // An ErrorResponse error with the response's code.
  static Error Response(int code, std::string text) {
    Error e(std::move(text), Kind::ErrorResponse);
    e.code_ = code;
    return e;
  }

 private:
  std::string text_;
  Kind kind_ = Kind::Other;
  std::optional<int> code_;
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

// An error of kind Other with the given text.
inline Error NewError(std::string text) { return Error(std::move(text)); }
// An error of the given kind.
inline Error NewError(Kind kind, std::string text) { return Error(std::move(text), kind); }
// An error whose message is text, ": " and the cause's message; the cause, its kind and its
// code are kept.
inline Error WrapError(std::string text, Error cause) { return Error(std::move(text), std::move(cause)); }
// The system's error err, with its text and the kind it means.
inline Error SystemError(int err) { return Error(SystemText(err), KindOfErrno(err)); }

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
