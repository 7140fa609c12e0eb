// Errors as values: an operation returns its result next to an Error, which is empty on success.
// An Error carries its full message, an optional cause (the wrapped error) and an optional kind
// sentinel so callers can ask "is this a time-out?" through any number of wraps.
#pragma once
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace qm {

// A sentinel identity for error kinds; compare by address.
struct ErrorKind {
  const char* name;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, const ErrorKind* kind = nullptr)
      : rep_(std::make_shared<Rep>(Rep{std::move(message), kind, nullptr})) {}

  // "prefix" followed by the cause's message, keeping the cause (the %w of a format whose
  // wrapped error stands last). Wrapping an empty error yields an empty error.
  static Error wrap(std::string_view prefix, const Error& cause) {
    if (!cause) return {};
    Error e;
    e.rep_ = std::make_shared<Rep>(Rep{std::string(prefix) + cause.message(), nullptr, cause.rep_});
    return e;
  }
  // A message built around the cause anywhere in it ("%w" stands for the cause's message).
  static Error wrapFormat(std::string_view format, const Error& cause) {
    if (!cause) return {};
    std::string msg;
    auto pos = format.find("%w");
    if (pos == std::string_view::npos) {
      msg = std::string(format);
    } else {
      msg.append(format.substr(0, pos)).append(cause.message()).append(format.substr(pos + 2));
    }
    Error e;
    e.rep_ = std::make_shared<Rep>(Rep{std::move(msg), nullptr, cause.rep_});
    return e;
  }

  explicit operator bool() const { return rep_ != nullptr; }
  bool ok() const { return rep_ == nullptr; }
  const std::string& message() const {
    static const std::string empty;
    return rep_ ? rep_->message : empty;
  }
  // True when this error or any error it wraps has the given kind.
  bool is(const ErrorKind& kind) const {
    for (auto r = rep_; r; r = r->cause) {
      if (r->kind == &kind) return true;
    }
    return false;
  }
  Error cause() const {
    Error e;
    if (rep_) e.rep_ = rep_->cause;
    return e;
  }

 private:
  struct Rep {
    std::string message;
    const ErrorKind* kind;
    std::shared_ptr<const Rep> cause;
  };
  std::shared_ptr<const Rep> rep_;
};

}  // namespace qm
