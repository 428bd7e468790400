// Error values. An Error carries the whole text that a user reads (its own
// message with the cause's text already inside) and, when it wraps one, the
// cause itself, so that callers can ask what lies further down the chain.
// Failures cross package boundaries as std::expected<T, Error>.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <utility>

namespace idlewarden::base {

class Error {
 public:
  explicit Error(std::string text) : text(std::move(text)) {}

  // An error whose text already contains the cause's text at its place.
  Error(std::string text, Error cause)
      : text(std::move(text)), cause(std::make_shared<const Error>(std::move(cause))) {}

  // The error of a cancelled context; its text is "context canceled".
  static Error Canceled();

  // An error of the operating system, with its errno value kept.
  static Error System(int errnum, std::string text);

  const std::string& Text() const { return text; }
  const Error* Cause() const { return cause.get(); }

  // True when this error or any error in its chain is a cancellation.
  bool IsCanceled() const;

  // The errno value of the first system error in the chain; 0 for none.
  int SystemCode() const;
  // True when the chain holds a system error "no such file or directory".
  bool IsNotFound() const;

 private:
  std::string text;
  std::shared_ptr<const Error> cause;
  bool canceled = false;
  int systemCode = 0;
};

// Builds an error from a format; use for errors that wrap nothing.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

// Builds an error that wraps `cause`; the format places the cause's text
// wherever the message wants it (pass `cause` among the arguments).
template <typename... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...), cause);
}

}  // namespace idlewarden::base

template <>
struct fmt::formatter<idlewarden::base::Error> : fmt::formatter<std::string_view> {
  auto format(const idlewarden::base::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};
